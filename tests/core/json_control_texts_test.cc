// Texts with control characters where request bodies and settings files are
// decoded: a body is refused naming the member, a settings file loses only
// the record that holds one; the line breaks of a kMultiline member pass.
// Over-long texts of a body are refused naming their member too.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json.h"

namespace control_texts_test {

struct Port {
  std::string name;
  std::vector<std::string> tags;
};
QUENZO_JSON_FIELDS(Port, F("name", &Port::name), F("tags", &Port::tags));

struct Box {
  std::string id;
  std::string comment;
  std::string pem;
  std::vector<std::string> lines;
  Port port;
  std::vector<Port> ports;
  std::map<std::string, std::string> labels;
};
QUENZO_JSON_FIELDS(Box, F("id", &Box::id), F("comment", &Box::comment), F("pem", &Box::pem, kMultiline),
                   F("lines", &Box::lines, kMultiline), F("port", &Box::port), F("ports", &Box::ports),
                   F("labels", &Box::labels));

struct Settings {
  std::string domain;
  std::vector<std::string> servers;
  std::vector<Box> boxes;
  std::map<std::string, Box> named;
};
QUENZO_JSON_FIELDS(Settings, F("domain", &Settings::domain), F("servers", &Settings::servers),
                   F("boxes", &Settings::boxes), F("named", &Settings::named));

}  // namespace control_texts_test

namespace quenzo::core::json {
namespace {

using control_texts_test::Box;
using control_texts_test::Settings;

TEST(JsonControlTexts, ABodyIsRefusedNamingTheMember) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {R"({"comment":"a\u0000b"})", "comment must not contain control characters"},
      {R"({"comment":"10.0.0.1\u0000"})", "comment must not contain control characters"},
      {R"({"comment":"a\rb"})", "comment must not contain control characters"},
      {R"({"comment":"a\nb"})", "comment must not contain control characters"},
      {R"({"comment":"a\tb"})", "comment must not contain control characters"},
      {R"({"comment":"a\u001fb"})", "comment must not contain control characters"},
      {R"({"comment":"a\u007fb"})", "comment must not contain control characters"},
      {R"({"COMMENT":"a\nb"})", "comment must not contain control characters"},
      {R"({"port":{"name":"eth0\n"}})", "port.name must not contain control characters"},
      {R"({"port":{"tags":["a","b\u0000"]}})", "port.tags[1] must not contain control characters"},
      {R"({"ports":[{"name":"a"},{"name":"b\r"}]})", "ports[1].name must not contain control characters"},
      {R"({"labels":{"k":"v\n"}})", "labels.k must not contain control characters"},
      {R"({"labels":{"k\n":"v"}})", R"("labels.k\n" must not contain control characters)"},
      // A multi-line member takes line breaks and tabs, never anything else.
      {R"({"pem":"-----BEGIN X-----\r\nAAAA\n\t-----END X-----\n"})", ""},
      {R"({"lines":["a\nb","c\td"]})", ""},
      {R"({"pem":"a\u0000b"})", "pem must not contain control characters"},
      {R"({"lines":["a","b\u001b[31m"]})", "lines[1] must not contain control characters"},
      // ... and its line breaks do not reach the members inside others.
      {R"({"pem":"a\nb","comment":"c\nd"})", "comment must not contain control characters"},
      // C1 controls and the line and paragraph separators break lines too,
      // escaped or sent as they are, in a multi-line member as well.
      {R"({"comment":"a\u0085b"})", "comment must not contain control characters"},
      {"{\"comment\":\"a\xc2\x85"
       "b\"}",
       "comment must not contain control characters"},
      {R"({"comment":"a\u0080"})", "comment must not contain control characters"},
      {R"({"comment":"a\u009f"})", "comment must not contain control characters"},
      {R"({"comment":"a\u2028b"})", "comment must not contain control characters"},
      {"{\"comment\":\"a\xe2\x80\xa9"
       "b\"}",
       "comment must not contain control characters"},
      {R"({"ports":[{"name":"a"},{"name":"b\u2029"}]})", "ports[1].name must not contain control characters"},
      {R"({"pem":"a\nb\u2028c"})", "pem must not contain control characters"},
      {R"({"lines":["a","b\u0085"]})", "lines[1] must not contain control characters"},
      // Unicode beyond ASCII is no control character; unknown keys are not read.
      {R"({"comment":"café ☕","other":"x\u0000"})", ""},
      {R"({"comment":"a\u00a0b\u2027c\u202ad\u00c2"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Box> got = DecodeBody<Box>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
  Result<Box> lines = DecodeBody<Box>(R"({"pem":"a\r\nb"})");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->pem, "a\r\nb");
}

TEST(JsonControlTexts, AnOverLongBodyTextIsRefusedNamingTheMember) {
  const std::string long_text(300, 'x');
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"comment":")" + long_text + R"("})", "json: comment is a text of 300 bytes, more than 256"},
      {R"({"id":"a","port":{"tags":["b",")" + long_text + R"("]}})",
       "json: port.tags[1] is a text of 300 bytes, more than 256"},
      {R"({"ports":[{"name":"a"},{"name":")" + long_text + R"("}]})",
       "json: ports[1].name is a text of 300 bytes, more than 256"},
      {R"(")" + long_text + R"(")", "json: the text is a text of 300 bytes, more than 256"},
      {R"({"port":{")" + long_text + R"(":1}})", "json: a key of 300 bytes in port, more than 256"},
      {R"({")" + long_text + R"(":1})", "json: a key of 300 bytes, more than 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Box> got = DecodeBody<Box>(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_TRUE(DecodeBody<Box>(R"({"comment":")" + std::string(256, 'x') + R"("})").has_value());
}

// A text that is no UTF-8 (a stray byte, an overlong or surrogate form, a
// sequence cut short) or holds an unpaired surrogate escape is refused
// naming its member or key, as a control character is.
TEST(JsonControlTexts, ABodyTextThatIsNoUnicodeIsRefusedNamingTheMember) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"comment\":\"a\xff"
       "b\"}",
       "json: comment is not valid UTF-8"},
      {"{\"id\":\"x\",\"comment\":\"\xc0\x80\"}", "json: comment is not valid UTF-8"},
      {"{\"comment\":\"\xe0\x80\xaf\"}", "json: comment is not valid UTF-8"},
      {"{\"comment\":\"\xf0\x80\x80\xaf\"}", "json: comment is not valid UTF-8"},
      {"{\"comment\":\"\xed\xa0\x80\"}", "json: comment is not valid UTF-8"},
      {"{\"comment\":\"\xe2\x80\"}", "json: comment is not valid UTF-8"},
      {"{\"ports\":[{\"name\":\"a\"},{\"name\":\"b\xfe\"}]}", "json: ports[1].name is not valid UTF-8"},
      {"{\"port\":{\"tags\":[\"a\",\"\x80\"]}}", "json: port.tags[1] is not valid UTF-8"},
      {R"({"comment":"a\ud800b"})", "json: comment holds an unpaired surrogate"},
      {"{\"port\":{\"n\xffme\":1}}", "json: a key in port is not valid UTF-8"},
      {"{\"\xff\":1}", "json: a key is not valid UTF-8"},
      {"\"\xff\"", "json: the text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Box> got = DecodeBody<Box>(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
    EXPECT_TRUE(NamesAMember(got.error()));
  }
}

// A settings file: the record holding such a text is left out and said
// which; a member outside every list keeps the value it had; the rest loads.
TEST(JsonControlTexts, AStoredRecordHoldingOneIsLeftOut) {
  const std::string file = R"({
    "domain": "lan\u0000",
    "servers": ["192.0.2.1", "192.0.2.2\n", "192.0.2.3"],
    "boxes": [
      {"id": "b1", "comment": "kept"},
      {"id": "b2", "comment": "cut\u0000here"},
      {"id": "b3", "port": {"tags": ["x\r"]}},
      {"id": "b4\n", "pem": "a\nb"},
      {"id": "b5", "pem": "a\nb", "lines": ["c\r\n"]}
    ],
    "named": {"one": {"id": "n1"}, "two": {"labels": {"k": "v\u0007"}}, "th\u0000ree": {}}
  })";
  Result<Value> v = Parse(file);
  ASSERT_TRUE(v.has_value()) << v.error().Message();

  Settings got;
  got.domain = "default.lan";
  std::vector<Error> left_out;
  ASSERT_TRUE(FromValue(*v, got, ControlTexts::kLeaveOut, &left_out).has_value());
  EXPECT_EQ(got.domain, "default.lan");
  EXPECT_EQ(got.servers, (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
  ASSERT_EQ(got.boxes.size(), 2U);
  EXPECT_EQ(got.boxes[0].id, "b1");
  EXPECT_EQ(got.boxes[0].comment, "kept");
  EXPECT_EQ(got.boxes[1].id, "b5");
  EXPECT_EQ(got.boxes[1].lines, (std::vector<std::string>{"c\r\n"}));
  ASSERT_EQ(got.named.size(), 1U);
  EXPECT_EQ(got.named.begin()->first, "one");

  std::vector<std::string> messages;
  for (const Error& e : left_out) {
    messages.push_back(e.Message());
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "domain must not contain control characters: the stored value is not taken",
                "servers[1] is left out: servers[1] must not contain control characters",
                R"(boxes[1] (id "b2") is left out: boxes[1].comment must not contain control characters)",
                R"(boxes[2] (id "b3") is left out: boxes[2].port.tags[0] must not contain control characters)",
                R"(boxes[3] (id "b4\n") is left out: boxes[3].id must not contain control characters)",
                R"(named.two is left out: named.two.labels.k must not contain control characters)",
                R"("named.th\x00ree" is left out: "named.th\x00ree" must not contain control characters)",
            }));

  // Kept as they are for a reader that refuses them itself; refused whole
  // by the default rule.
  Settings kept;
  ASSERT_TRUE(FromValue(*v, kept, ControlTexts::kKeep).has_value());
  EXPECT_EQ(kept.boxes.size(), 5U);
  EXPECT_EQ(kept.boxes[1].comment, std::string("cut\0here", 8));
  Settings refused;
  Result<void> r = FromValue(*v, refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "domain must not contain control characters");
}

}  // namespace
}  // namespace quenzo::core::json
