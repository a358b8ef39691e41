// quenzo-lab-zones: a country zone service for the lab, over HTTPS.
//
//   quenzo-lab-zones CERT KEY ROOT ADDRESS PORT
//
// Answers GET /ipblocks/data/countries/CC.zone from the files of ROOT, read
// at every request, the first that exists deciding:
//   CC.stall   200, then a comment line every 2 s for a minute: an answer
//              that never ends
//   CC.status  the status on its first line (a second line, if any, is the
//              Location header), with a short HTML body
//   CC.cut     200 announcing the whole of CC.zone but sending half of it,
//              then the connection closes
//   CC.big     200 with 17 MiB of networks
//   CC.zone    200 with the file
//   otherwise  404
// Prints "listening" once bound, and one line per request:
//   GET /ipblocks/data/countries/gr.zone ua=Norvane-Router/1.0
// Refuses to run outside a lab sandbox.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace {

std::optional<std::string> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::mutex out_mu;
void Log(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || std::string_view(host).substr(0, 4) != "sbx-") {
    std::fputs("quenzo-lab-zones: runs only inside a lab sandbox\n", stderr);
    return 3;
  }
  if (argc != 6) {
    std::fputs("usage: quenzo-lab-zones CERT KEY ROOT ADDRESS PORT\n", stderr);
    return 2;
  }
  const std::string root = argv[3];
  httplib::SSLServer server(argv[1], argv[2]);
  if (!server.is_valid()) {
    std::fputs("quenzo-lab-zones: cannot load the certificate or key\n", stderr);
    return 1;
  }
  // Stalled answers hold a thread each.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };

  server.Get(R"(/ipblocks/data/countries/([a-z]{2})\.zone)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.matches[1];
    Log("GET " + req.path + " ua=" + req.get_header_value("User-Agent"));
    const std::string base = root + "/" + code;
    if (Read(base + ".stall")) {
      auto ticks = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/plain", [ticks](std::size_t, httplib::DataSink& sink) {
        if (*ticks >= 30) {
          return false;
        }
        if (*ticks > 0) {
          std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        ++*ticks;
        return sink.write("#\n", 2);
      });
      return;
    }
    if (auto status = Read(base + ".status")) {
      std::istringstream lines(*status);
      std::string first;
      std::string location;
      std::getline(lines, first);
      std::getline(lines, location);
      res.status = std::atoi(first.c_str());
      if (!location.empty()) {
        res.set_header("Location", location);
      }
      res.set_content("<html><body>status " + first + "</body></html>\n", "text/html");
      return;
    }
    if (Read(base + ".cut")) {
      auto body = std::make_shared<std::string>(Read(base + ".zone").value_or("10.0.0.0/8\n10.1.0.0/16\n"));
      res.set_content_provider(body->size(), "text/plain",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   return false;  // the rest never comes
                                 }
                                 return sink.write(body->data(), body->size() / 2);
                               });
      return;
    }
    if (Read(base + ".big")) {
      auto sent = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("text/plain", [sent](std::size_t, httplib::DataSink& sink) {
        static const std::string chunk = [] {
          std::string s;
          while (s.size() < 1024 * 1024) {
            s += "10.0.0.0/8\n";
          }
          return s;
        }();
        if (*sent >= 17u * 1024 * 1024) {
          sink.done();
          return true;
        }
        *sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
      return;
    }
    if (auto zone = Read(base + ".zone")) {
      res.set_content(*zone, "text/plain");
      return;
    }
    res.status = 404;
    res.set_content("<html><body>404 Not Found</body></html>\n", "text/html");
  });

  if (!server.bind_to_port(argv[4], std::atoi(argv[5]))) {
    std::fputs("quenzo-lab-zones: cannot listen\n", stderr);
    return 1;
  }
  Log("listening");
  server.listen_after_bind();
  return 0;
}
