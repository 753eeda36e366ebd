#include "tools/read_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tools/base64.hpp"
#include "tools_fs/fixture.hpp"

namespace zoravik::tools {
namespace {

using testing::TempTree;

TEST(Base64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64_encode(bytes), encoded);
}

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("work/hello.txt", "héllo\r\nworld\n");
    tree.file("work/empty.txt", "");
    tree.file("work/latin1.txt", "caf\xe9");
    tree.file("work/bom.txt", "\xef\xbb\xbfhi");
    tree.file("work/bin.dat", std::string("\x00\x01\xfe\xff", 4));
    tree.file("work/src/main.rs", "fn main() {}");
    tree.file("work/.git/config", "[core]");
    tree.file("outside.txt", "secret");
    tree.link("work/out.txt", tree / "outside.txt");
  }
  ReadFileResponse read(std::string path, bool binary = false) {
    return handle_read_file(ReadFileRequest{(tree / "work").string(), std::move(path), binary});
  }
  static std::string body(const ReadFileResponse& response) { return to_json(response).dump(); }

  TempTree tree;
};

TEST_F(ReadFile, Answers) {
  struct Case {
    std::string path;
    bool binary;
    std::string body;
  };
  const std::string work = (tree / "work").string();
  const std::vector<Case> cases = {
      {"hello.txt", false, R"({"content":"héllo\r\nworld\n","ok":true})"},
      {" hello.txt ", false, R"({"content":"héllo\r\nworld\n","ok":true})"},
      {"empty.txt", false, R"({"content":"","ok":true})"},
      {"empty.txt", true, R"({"base64":"","ok":true})"},
      {"bin.dat", true, R"({"base64":"AAH+/w==","ok":true})"},
      {"bom.txt", false, "{\"content\":\"\xef\xbb\xbfhi\",\"ok\":true}"},
      {"latin1.txt", false,
       R"({"error":"文件不是合法 UTF-8 文本，请用 binary=true 读取","ok":false})"},
      {"latin1.txt", true, R"({"base64":"Y2Fm6Q==","ok":true})"},
      {"src", false, R"({"error":"不是文件或不存在: src","ok":false})"},
      {" src ", false, R"({"error":"不是文件或不存在:  src ","ok":false})"},
      {"missing.txt", false, R"({"error":"不是文件或不存在: missing.txt","ok":false})"},
      {".git/config", false, R"({"error":"包含隐藏目录段 (.开头): .git/config","ok":false})"},
      {" ../x ", false, R"({"error":"包含危险穿越段 '..': ../x","ok":false})"},
      {"out.txt", false,
       R"({"error":"路径跳出工作区根: )" + work + " -> " + (tree / "outside.txt").string() +
           R"(","ok":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body(read(c.path, c.binary)), c.body) << "[" << c.path << "] binary=" << c.binary;
    // The answer the service sends is written straight from the file, and is the same.
    EXPECT_EQ(read_file_answer(ReadFileRequest{work, c.path, c.binary}), c.body)
        << "[" << c.path << "] binary=" << c.binary;
  }
}

TEST(ReadFileAnswer, EscapesAsTheEnvelopeDoes) {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text.push_back(static_cast<char>(c));
  text += "héllo \xe4\xb8\xad \xf0\x9f\x98\x80 \x7f";
  for (std::size_t i = 0; i <= 0x80; ++i) {  // every suffix that starts on a character
    const std::string_view piece = std::string_view(text).substr(i);
    std::string written;
    append_json_string(piece, written);
    EXPECT_EQ(written, nlohmann::json(std::string(piece)).dump()) << i;
  }
}

TEST_F(ReadFile, AnswerOfEveryByteMatchesTheRecord) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  tree.file("work/ascii.txt", all);
  std::string binary;
  for (int c = 0; c < 0x100; ++c) binary.push_back(static_cast<char>(c));
  tree.file("work/all.bin", binary);
  const std::string work = (tree / "work").string();
  for (const auto& [path, as_binary] : std::vector<std::pair<std::string, bool>>{
           {"ascii.txt", false}, {"ascii.txt", true}, {"all.bin", true}, {"all.bin", false}}) {
    EXPECT_EQ(read_file_answer(ReadFileRequest{work, path, as_binary}), body(read(path, as_binary)))
        << path << " " << as_binary;
  }
}

TEST_F(ReadFile, MissingRootGivesTheGuardText) {
  const auto response = handle_read_file(ReadFileRequest{(tree / "nope").string(), "a", false});
  EXPECT_EQ(body(response),
            R"j({"error":"IO 错误: No such file or directory (os error 2)","ok":false})j");
}

TEST_F(ReadFile, ReadFailureGivesTheSystemMessageAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const auto locked = tree.file("work/locked.txt", "x");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  EXPECT_EQ(body(read("locked.txt")),
            R"j({"error":"Permission denied (os error 13)","ok":false})j");
}

TEST(ReadFileFailure, ReadErrorTextIsTheSystemMessageAlone) {
  // A regular file whose read fails for anyone, root included: the process's own memory at
  // offset 0 is not mapped.
  const auto response = handle_read_file(ReadFileRequest{"/proc/self", "mem", true});
  EXPECT_EQ(to_json(response).dump(),
            R"j({"error":"Input/output error (os error 5)","ok":false})j");
}

TEST_F(ReadFile, LargeBinaryFileRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7));
  tree.file("work/large.bin", bytes);
  const auto response = read("large.bin", true);
  ASSERT_TRUE(response.ok);
  EXPECT_EQ(*response.base64, base64_encode(bytes));
  EXPECT_EQ(response.base64->size(), 400000u);
}

}  // namespace
}  // namespace zoravik::tools
