// quenzo-lab-http: the lab's HTTP client, run inside sandboxes (whose loopback
// the test process cannot reach).
//
//   quenzo-lab-http [--timeout SECONDS] [-H 'Name: value']... METHOD URL [BODY | @-]
//       prints "STATUS\n", then "Name: value\n" per response header, then "\n",
//       then the body as received. @- reads the body from standard input.
//       https:// URLs are accepted; certificates are not verified. Redirects
//       are not followed. Exit 0 on any response, 2 when there is none.
//   quenzo-lab-http --connect HOST:PORT
//       exit 0 when a TCP connection can be made, else 1.
//   quenzo-lab-http --echo-server PORT
//       (the lab's self-tests) serves 127.0.0.1:PORT: answers every request with
//       "METHOD PATH\n", the request headers, "\n", and the body; /status/N
//       answers with status N. Prints "listening" once bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <httplib.h>

namespace {

int Usage() {
  std::cerr << "usage: quenzo-lab-http [--timeout S] [-H 'Name: value']... METHOD URL [BODY|@-]\n"
               "       quenzo-lab-http --connect HOST:PORT\n"
               "       quenzo-lab-http --echo-server PORT\n";
  return 64;
}

int Connect(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return Usage();
  std::string host = host_port.substr(0, colon);
  int port = std::atoi(host_port.c_str() + colon + 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Usage();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok ? 0 : 1;
}

int EchoServer(int port) {
  httplib::Server server;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string text = req.method + " " + req.target + "\n";
    for (const auto& [k, v] : req.headers) text += k + ": " + v + "\n";
    text += "\n" + req.body;
    if (req.path.starts_with("/status/")) res.status = std::atoi(req.path.c_str() + 8);
    res.set_header("X-Lab-Echo", "1");
    res.set_content(text, "text/plain");
  };
  server.Get(".*", echo);
  server.Post(".*", echo);
  server.Put(".*", echo);
  server.Patch(".*", echo);
  server.Delete(".*", echo);
  server.Options(".*", echo);
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "cannot bind 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--connect") return Connect(args[1]);
  if (args.size() == 2 && args[0] == "--echo-server") return EchoServer(std::atoi(args[1].c_str()));

  int timeout = 10;
  httplib::Headers headers;
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    if (args[i] == "--timeout" && i + 1 < args.size()) {
      timeout = std::atoi(args[++i].c_str());
    } else if (args[i] == "-H" && i + 1 < args.size()) {
      const std::string& h = args[++i];
      auto colon = h.find(':');
      if (colon == std::string::npos) return Usage();
      size_t start = h.find_first_not_of(' ', colon + 1);
      headers.emplace(h.substr(0, colon), start == std::string::npos ? "" : h.substr(start));
    } else {
      return Usage();
    }
  }
  if (args.size() - i < 2 || args.size() - i > 3) return Usage();
  const std::string& method = args[i];
  const std::string& url = args[i + 1];
  std::string body;
  if (args.size() - i == 3) {
    if (args[i + 2] == "@-") {
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) body.append(buf, n);
    } else {
      body = args[i + 2];
    }
  }

  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Usage();
  auto path_start = url.find('/', scheme_end + 3);
  std::string base = path_start == std::string::npos ? url : url.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);

  httplib::Client client(base);
  if (!client.is_valid()) {
    std::cerr << "quenzo-lab-http: unsupported URL " << url << "\n";
    return 2;
  }
  client.set_connection_timeout(timeout, 0);
  client.set_read_timeout(timeout, 0);
  client.set_write_timeout(timeout, 0);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  client.enable_server_certificate_verification(false);
#endif

  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  req.body = body;
  if (!body.empty() && !req.has_header("Content-Type")) {
    req.headers.emplace("Content-Type", "application/json");
  }
  auto res = client.send(req);
  if (!res) {
    std::cerr << "quenzo-lab-http: " << method << " " << url << ": " << httplib::to_string(res.error()) << "\n";
    return 2;
  }
  std::string out = std::to_string(res->status) + "\n";
  for (const auto& [k, v] : res->headers) out += k + ": " + v + "\n";
  out += "\n";
  out += res->body;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
