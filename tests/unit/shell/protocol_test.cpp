/*
 * Checks the texts that pass between a page's script and the shell: channel handles, command
 * paths, request bodies, message calls, document origins and the scripts sent back. Most tests run
 * a table through one function of shell::detail and compare either the parsed value or the exact
 * error text. Delivery and answer scripts insert JSON text without quoting it, which is why the
 * checks on tokens and on JSON are tested so closely. Long or deeply nested input must end in a
 * short error and not in deep recursion. The tests share no state and can run in any order.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using shell::detail::Body;
using shell::detail::ChannelHandle;
using shell::detail::Delivery;

// A handle is the tag, a token and an id, joined by colons. An id of 15 digits passes and one of
// 16 is refused; 999999999999999 lies below 2^53, so a script can hold it exactly.
TEST(ChannelHandleTest, AcceptsOnlyHandlesOfTheBridge) {
  struct Case {
    const char* name;
    // Held as JSON and not as text, so that numbers, null and objects can be tried as handles too.
    nlohmann::json value;
    std::optional<ChannelHandle> want;
  };
  const Case kCases[] = {
      {"handle", "T_CH:abc123:7", ChannelHandle{"abc123", 7}},
      {"large id", "T_CH:z:999999999999999", ChannelHandle{"z", 999999999999999}},
      {"number", 7, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"object", {{"id", 1}}, std::nullopt},
      {"other text", "channel", std::nullopt},
      {"no token", "T_CH::7", std::nullopt},
      {"upper-case token", "T_CH:ABC:7", std::nullopt},
      // The token goes into a script as it is: quotes and the like never pass.
      {"quote in token", "T_CH:a\"b:7", std::nullopt},
      {"id zero", "T_CH:abc:0", std::nullopt},
      {"id not a number", "T_CH:abc:7x", std::nullopt},
      {"negative id", "T_CH:abc:-7", std::nullopt},
      {"id too long", "T_CH:abc:1234567890123456", std::nullopt},
      {"no id", "T_CH:abc:", std::nullopt},
      {"token too long", "T_CH:" + std::string(65, 'a') + ":1", std::nullopt},
      {"another tag", "T_CHX:abc:7", std::nullopt},
      {"tag without its colon", "T_CHabc:7", std::nullopt},
      {"tag only", "T_CH", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The tag is given without its colon, so the parser has to check the character that follows
    // it: "T_CHX:abc:7" and "T_CHabc:7" both start with the tag and must fail.
    auto got = shell::detail::parse_channel_handle(c.value, "T_CH");
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->token, c.want->token);
      EXPECT_EQ(got->id, c.want->id);
    } else {
      ASSERT_FALSE(got);
      // The error quotes the refused value through excerpt with its default limit, so even a huge
      // value gives a short message.
      EXPECT_EQ(got.error(), "expected a Channel created by this page, found " +
                                 shell::detail::excerpt(c.value));
    }
  }
}

// A value nested 100,000 levels deep, built without recursion.
nlohmann::json nested(std::size_t levels) {
  // The root is the first level, so the loop adds levels - 1 more; nested(3) is [[[]]]. The
  // pointer moves to the innermost array each time, and stays valid because an array gets no
  // second element after it is entered.
  nlohmann::json root = nlohmann::json::array();
  nlohmann::json* at = &root;
  for (std::size_t i = 1; i < levels; ++i) {
    at->push_back(nlohmann::json::array());
    at = &at->back();
  }
  return root;
}

// The limit counts bytes of the serialised text, and the ellipsis comes on top of it. With limit
// 6, [1,2,3,4,5,6] keeps "[1,2,3". With limit 4, a text of two-byte characters keeps the quote and
// one character, 3 bytes, since a second would need 5.
TEST(ExcerptTest, ShowsTheStartOfAnyValue) {
  using shell::detail::excerpt;
  struct Case {
    const char* name;
    nlohmann::json value;
    std::size_t limit;
    std::string want;
  };
  const Case kCases[] = {
      {"scalar", 7, 80, "7"},
      {"text", "a\"b", 80, R"("a\"b")"},
      {"object",
       {{"a", {1, nullptr}}, {"b", {{"c", true}}}},
       80,
       R"({"a":[1,null],"b":{"c":true}})"},
      {"empty containers", {nlohmann::json::array(), nlohmann::json::object()}, 80, "[[],{}]"},
      {"cut", {1, 2, 3, 4, 5, 6}, 6, "[1,2,3\u2026"},
      {"long text", std::string(200, 'x'), 10, "\"xxxxxxxxx\u2026"},
      {"never inside a character", "\u00e9\u00e9\u00e9", 4, "\"\u00e9\u2026"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerpt(c.value, c.limit), c.want);
  }
  // Whatever the limit, a value that fits is the same as its whole serialisation.
  const nlohmann::json mixed = {{"k", {1, "two", {{"x", 3.5}}}}};
  // The limit lies far above the length of this text, so no ellipsis may be added and the result
  // must equal dump() exactly.
  EXPECT_EQ(excerpt(mixed, 1000), mixed.dump());
}

TEST(DeepValueTest, RefusedWithABoundedTextAndNoRecursion) {
  // Formatting this value recursively would overflow the stack.
  const auto deep = nested(100000);
  // The value is not a string and is refused at once; the risk lies in building the error text,
  // which must stop early instead of walking all the levels.
  auto got = shell::detail::parse_channel_handle(deep, "T_CH");
  ASSERT_FALSE(got);
  // The default limit of 80 is spent on opening brackets alone, so no closing bracket appears.
  EXPECT_EQ(got.error(),
            "expected a Channel created by this page, found " + std::string(80, '[') + "\u2026");

  const std::string body =
      R"({"onFrames":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets balance, so the body is well-formed JSON and only its depth can be the reason for
  // the refusal.
  auto decoded = shell::detail::decode_body("text/plain", body);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "the arguments are nested more than 128 levels deep");

  // At the bound it is decoded; brackets inside texts do not count.
  const std::string at_bound = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The object counts as one level and the 127 arrays bring it to exactly 128.
  EXPECT_TRUE(shell::detail::decode_body("text/plain", at_bound));
  // The text holds 1000 brackets, then an escaped quote and a brace. A depth count that took the
  // escaped quote for the end of the text would go wrong from there on.
  const std::string in_text = R"({"a":")" + std::string(1000, '[') + R"(\"{"})";
  EXPECT_TRUE(shell::detail::decode_body("text/plain", in_text));
}

// A channel's text goes into a page's script as it is: exactly what the JSON reader accepts
// passes, frame-shaped or not.
TEST(IsJsonTest, TheQuickShapeNeverAcceptsWhatTheReaderRefuses) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case kCases[] = {
      {"[]", true},         {"[0]", true},         {"[0,255,127,1,128]", true},
      {"[-7,-0,10]", true}, {"[1, 2]", true},      {" [1]", true},
      {"[1.5,2e3]", true},  {"{\"a\":[1]}", true}, {"\"x\"", true},
      {"null", true},       {"[01]", false},       {"[-01]", false},
      {"[1,]", false},      {"[,1]", false},       {"[-]", false},
      {"[1,,2]", false},    {"[1", false},         {"1]", false},
      {"[1]x", false},      {"[1][2]", false},     {"[", false},
      {"]", false},         {"", false},           {"[1]);alert(1);([", false},
      {"[--1]", false},     {"[1-2]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The first check pins the verdict written in the table; the next one ties it to the reader,
    // so a wrong table entry shows up as well.
    EXPECT_EQ(shell::detail::is_json(c.text), c.want);
    EXPECT_EQ(shell::detail::is_json(c.text), nlohmann::json::accept(c.text));
  }
  // Texts made of the characters of a frame and its near misses agree with the reader too.
  std::mt19937 random(11);
  const std::string_view alphabet = "[],-0123456789 .e";
  for (int i = 0; i < 20000; ++i) {
    // Each text opens like a frame, takes 0 to 11 characters from the alphabet and is closed in
    // about three cases out of four. Leaving some open also exercises unfinished arrays.
    std::string text = "[";
    const std::size_t length = random() % 12;
    for (std::size_t k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    if (random() % 4 != 0) text += ']';
    ASSERT_EQ(shell::detail::is_json(text), nlohmann::json::accept(text)) << text;
  }
}

// Each delivery becomes a triple whose last part is its JSON text as it stands, so {3, 0, "[1,2]"}
// turns into [3,0,[1,2]] with a real array. The leading window test makes the script do nothing in
// a page that lacks the global. An empty batch still gives a call, with an empty list.
TEST(DeliveryScriptTest, OneCallPerBatchInOrder) {
  const std::vector<Delivery> batch{{3, 0, "[1,2]"}, {3, 1, "{\"a\":null}"}, {4, 0, "\"x\""}};
  EXPECT_EQ(shell::detail::delivery_script("__B__", "tok", batch),
            "window.__B__&&window.__B__.__deliver(\"tok\",[[3,0,[1,2]],[3,1,{\"a\":"
            "null}],[4,0,\"x\"]])");
  EXPECT_EQ(shell::detail::delivery_script("pb", "tok", {}),
            "window.pb&&window.pb.__deliver(\"tok\",[])");
}

// One leading slash is removed before percent-decoding, so "/%2Fslash" keeps the slash it encodes.
// A cut or non-hex escape gives no command at all instead of being passed on literally.
TEST(CommandNameTest, FromThePath) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"/app.version", "app.version"},
      {"/list_tap_targets", "list_tap_targets"},
      {"/a%20b", "a b"},
      {"/%2Fslash", "/slash"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/bad%2", std::nullopt},
      {"/bad%zz", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shell::detail::command_from_path(c.path), c.want);
  }
}

// The content type decides how a body is read, and parameters after it, such as the charset, do
// not matter. Under text/plain an empty body stands for a call without arguments and gives an
// empty object.
TEST(BodyTest, TextIsAJsonObjectAndAnythingElseIsBytes) {
  auto object = shell::detail::decode_body("text/plain;charset=UTF-8", R"({"durMs":5})");
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->bytes);
  EXPECT_EQ(object->args, (nlohmann::json{{"durMs", 5}}));

  auto empty = shell::detail::decode_body("text/plain", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->args, nlohmann::json::object());

  for (const char* type : {"", "application/octet-stream"}) {
    SCOPED_TRACE(type);
    // The length is given explicitly because the first byte is zero; without it the string would
    // come out empty.
    auto bytes = shell::detail::decode_body(type, std::string("\x00\x01", 2));
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->bytes);
  }

  struct Bad {
    const char* body;
    const char* want;
  };
  // The first row fails to parse. The others are valid JSON of the wrong type, and their error
  // names the type found.
  const Bad kBad[] = {
      {"{", "the arguments are not valid JSON"},
      {"[1]", "the arguments must be a JSON object, found array"},
      {"5", "the arguments must be a JSON object, found number"},
      {"null", "the arguments must be a JSON object, found null"},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.body);
    auto got = shell::detail::decode_body("text/plain", b.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), b.want);
  }
}

TEST(RefusalTextTest, Exact) {
  EXPECT_EQ(shell::detail::not_allowed_text("app.version"),
            "Command app.version not allowed by ACL");
  EXPECT_EQ(shell::detail::not_found_text("x.y"), "Command x.y not found");
}

}  // namespace

namespace {

// The origin a document's address calls with, as an engine spells the Origin header.
TEST(OriginOfDocumentTest, SpellsTheOriginAsTheOriginHeaderDoes) {
  struct Case {
    const char* uri;
    const char* want;
  };
  // A port is dropped only when it is the default of its own scheme, compared as a number: 0443
  // goes from https, but 80 stays. The host is what follows the user part, and a backslash ends it
  // like a slash, so "evil.example.org\@app.example.com" belongs to evil.example.org. Whatever has
  // no http or https host, including blob and wss addresses, gives "null".
  const Case kCases[] = {
      {"https://app.example.com/", "https://app.example.com"},
      {"https://app.example.com", "https://app.example.com"},
      {"https://app.example.com/a/b?c=d#e", "https://app.example.com"},
      {"https://app.example.com?x", "https://app.example.com"},
      {"https://app.example.com#x", "https://app.example.com"},
      {"HTTPS://App.Example.COM/Path", "https://app.example.com"},
      {"https://app.example.com:443/", "https://app.example.com"},
      {"https://app.example.com:0443/", "https://app.example.com"},
      {"http://app.example.com:80/", "http://app.example.com"},
      {"https://app.example.com:80/", "https://app.example.com:80"},
      {"http://app.example.com:443/", "http://app.example.com:443"},
      {"https://app.example.com:8443/x", "https://app.example.com:8443"},
      {"https://user:pw@app.example.com/", "https://app.example.com"},
      {"https://app.example.com@evil.example.org/", "https://evil.example.org"},
      {"https://evil.example.org\\@app.example.com", "https://evil.example.org"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://[::1]/", "https://[::1]"},
      {"https://quorvane.localhost/index.html", "https://quorvane.localhost"},
      {"https://app.example.com:x/", "null"},
      {"https:///path", "null"},
      {"https:app.example.com", "null"},
      {"about:blank", "null"},
      {"about:srcdoc", "null"},
      {"data:text/html,<p>hi", "null"},
      {"file:///C:/page.html", "null"},
      {"blob:https://app.example.com/1234", "null"},
      {"javascript:alert(1)", "null"},
      {"wss://app.example.com/", "null"},
      {"", "null"},
      {"app.example.com", "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shell::detail::origin_of_document(c.uri), c.want);
  }
}

TEST(MessageCallTest, ReadsACallAndKeepsOnlyItsOwnDocumentsChannels) {
  // The channel list starts with a token, followed by ids. From "abc:1,2,x,0" the ids 1 and 2
  // remain: x is not a number and 0 is not a valid id, and both are skipped without failing the
  // call.
  const auto call = shell::detail::parse_message_call(
      R"({"call":12,"token":"abc","name":"x.y","body":"{\"a\":1}","channels":"abc:1,2,x,0"})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->id, 12u);
  EXPECT_EQ(call->token, "abc");
  EXPECT_EQ(call->name, "x.y");
  EXPECT_FALSE(call->bytes);
  // The body is JSON text carried inside a JSON string. Only the outer escaping is removed here;
  // the object itself is not parsed.
  EXPECT_EQ(call->body, R"({"a":1})");
  ASSERT_EQ(call->channels.size(), 2u);
  EXPECT_EQ(call->channels[1].id, 2u);

  const auto bytes = shell::detail::parse_message_call(
      R"({"call":1,"token":"abc","name":"b","bytes":[0,255,10],"channels":"zzz:1"})");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_TRUE(bytes->bytes);
  // Each number becomes one byte. The expected string needs its length of 3, since it begins with
  // a zero byte.
  EXPECT_EQ(bytes->body, std::string("\0\xff\n", 3));
  EXPECT_TRUE(bytes->channels.empty());  // another document's token

  // Numbers a script cannot write exactly are not call numbers.
  EXPECT_FALSE(shell::detail::parse_message_call(
      R"({"call":9007199254740993,"token":"abc","name":"b","body":""})"));
}

// The last argument goes in as raw JSON, so an error text must arrive already quoted: "\"no\""
// appears as "no" in the call. The flag before it separates a result from a failure.
TEST(MessageCallTest, TheAnswerScriptSettlesThroughTheGlobal) {
  EXPECT_EQ(shell::detail::answer_script("G", "tok", 3, true, "[1]"),
            R"(window.G&&window.G.__answer("tok",3,true,[1]))");
  EXPECT_EQ(shell::detail::answer_script("G", "tok", 4, false, "\"no\""),
            R"(window.G&&window.G.__answer("tok",4,false,"no"))");
}

}  // namespace
