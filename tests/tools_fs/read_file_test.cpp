#include "tools/read_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "tools/base64.hpp"
#include "tools_fs/fifo_writer.hpp"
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
  // The answer as the service writes it.
  static std::string body(const ReadFileResponse& response) {
    return write_read_file_response(response);
  }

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
  }
}

TEST_F(ReadFile, RefusalsThatStayInsideTheRootKeepTheirOwnTexts) {
  // A loop of links inside the root leads nowhere: nothing is there to read.
  tree.link("work/loop", "loop");
  tree.link("work/ping", "pong");
  tree.link("work/pong", "ping");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"loop", R"({"error":"不是文件或不存在: loop","ok":false})"},
      {"ping", R"({"error":"不是文件或不存在: ping","ok":false})"},
      {"loop/x", R"({"error":"不是文件或不存在: loop/x","ok":false})"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(body(read(path)), expected) << path;
  // A root that is a file has nothing beneath it.
  const std::string file_root = (tree / "work/hello.txt").string();
  EXPECT_EQ(body(handle_read_file(ReadFileRequest{file_root, "x", false})),
            R"({"error":"不是文件或不存在: x","ok":false})");
}

TEST_F(ReadFile, AFileTooLargeForMemoryIsRefusedWithoutReadingIt) {
  // Sparse: takes no room on the disk, yet more than the machine could ever hold.
  const auto huge = tree.file("work/huge.bin");
  const auto size =
      std::max<std::uintmax_t>(std::uintmax_t{100} << 30, 4 * platform::physical_memory_bytes());
  std::filesystem::resize_file(huge, size);
  for (const bool binary : {false, true}) {
    EXPECT_EQ(body(read("huge.bin", binary)),
              R"j({"error":"Cannot allocate memory (os error 12)","ok":false})j")
        << binary;
  }
}

TEST_F(ReadFile, AFifoIsJudgedWithoutBeingOpened) {
  // Opening a FIFO's read end would release a writer waiting for a reader, and closing it again
  // would then fail the writer's line. The writer must still be waiting afterwards.
  const auto fifo = tree / "work/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::WaitingFifoWriter writer(fifo, "hello\n");

  EXPECT_EQ(body(read("fifo")), R"({"error":"不是文件或不存在: fifo","ok":false})");
  EXPECT_TRUE(writer.still_waiting()) << "the read released the writer";

  // Now this reader releases the writer, and its line arrives whole.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string received;
  while (received.size() < 6) {
    pollfd ready{reader, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) break;  // a guard only: the line comes at once
    char buffer[16];
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    if (got <= 0 && !(got < 0 && errno == EAGAIN)) break;
    if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(reader);
  writer.join();
  EXPECT_EQ(received, "hello\n") << "the writer was released before this reader came";
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A process with this much room left for a read, beyond what the rest of the program keeps.
MemoryRoom room_for_a_read(std::uint64_t bytes) {
  return [bytes]() -> Expected<std::uint64_t, std::error_code> {
    return kMemoryHeadroomBytes + bytes;
  };
}

TEST_F(ReadFile, TheAnswersTrueSizeMustFitTheRoomTheProcessHas) {
  // A control byte takes six bytes in the answer ("\u0001"): a file of them needs seven times
  // its size at the peak, its bytes and its answer.
  tree.file("work/controls.txt", std::string(kMiB, '\x01'));
  tree.file("work/plain.txt", std::string(kMiB, 'a'));
  const std::string refused = R"j({"error":"Cannot allocate memory (os error 12)","ok":false})j";
  struct Case {
    std::string path;
    bool binary;
    std::uint64_t room;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"controls.txt", false, 3 * kMiB, false},  // twice its size would fit, its answer does not
      {"controls.txt", false, 7 * kMiB + kMiB / 2, true},
      {"plain.txt", false, 2 * kMiB + kMiB / 8, true},
      {"plain.txt", false, 2 * kMiB - kMiB / 8, false},
      {"plain.txt", true, 2 * kMiB + kMiB / 2, true},  // its bytes and a third more
      {"plain.txt", true, 2 * kMiB + kMiB / 4, false},
  };
  for (const Case& c : cases) {
    const ReadFileRequest request{(tree / "work").string(), c.path, c.binary};
    const std::string answer = answer_read_file(request, room_for_a_read(c.room));
    if (c.answered) {
      EXPECT_EQ(answer, write_read_file_response(handle_read_file(request)))
          << c.path << " " << c.binary << " " << c.room;
    } else {
      EXPECT_EQ(answer, refused) << c.path << " " << c.binary << " " << c.room;
    }
  }
}

TEST_F(ReadFile, ARoomThatCannotBeMeasuredRefusesWithItsReason) {
  const MemoryRoom unknown = []() -> Expected<std::uint64_t, std::error_code> {
    return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  };
  tree.file("work/large.txt", std::string(kMiB, 'a'));
  EXPECT_EQ(answer_read_file({(tree / "work").string(), "large.txt", false}, unknown),
            R"j({"error":"No such file or directory (os error 2)","ok":false})j");
  // A small read is not measured.
  EXPECT_EQ(answer_read_file({(tree / "work").string(), "hello.txt", false}, unknown),
            R"({"content":"héllo\r\nworld\n","ok":true})");
}

TEST(MemoryClaims, ReadsInFlightShareOneRoom) {
  const MemoryRoom room = room_for_a_read(10 * kMiB);
  MemoryClaim first(room);
  MemoryClaim second(room);
  ASSERT_TRUE(first.raise_to(6 * kMiB));
  EXPECT_FALSE(second.raise_to(6 * kMiB)) << "both promised more than the room holds";
  EXPECT_TRUE(second.raise_to(4 * kMiB));
  EXPECT_TRUE(first.raise_to(6 * kMiB));  // what it holds already
  EXPECT_FALSE(first.raise_to(7 * kMiB));
  { MemoryClaim ended = std::move(first); }
  EXPECT_TRUE(second.raise_to(10 * kMiB)) << "an ended claim gives its room back";
}

TEST_F(ReadFile, AGrowingFileIsReadNoFurtherThanItsJudgedSize) {
  // A writer appends without pause while the file is read; the answer ends where the size was
  // judged (the room is asked right after), however fast the file grows.
  const auto path = tree.file("work/growing.txt", std::string(kMiB, 'a'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::string block(64 * 1024, 'b');
    for (std::uint64_t written = 0; !stop && written < 128 * kMiB; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      out.flush();
    }
  });
  std::uint64_t judged_at_most = 0;
  const MemoryRoom room = [&]() -> Expected<std::uint64_t, std::error_code> {
    if (judged_at_most == 0) judged_at_most = std::filesystem::file_size(path);
    return std::uint64_t{1} << 40;
  };
  // The writer has added some bytes before the read begins.
  while (std::filesystem::file_size(path) < 2 * kMiB) std::this_thread::yield();
  const std::string answer =
      answer_read_file({(tree / "work").string(), "growing.txt", false}, room);
  stop = true;
  writer.join();
  const auto parsed = nlohmann::json::parse(answer);
  ASSERT_TRUE(parsed["ok"].get<bool>()) << answer.substr(0, 200);
  const auto content = parsed["content"].get<std::string>();
  EXPECT_GE(content.size(), 2 * kMiB);
  EXPECT_LE(content.size(), judged_at_most);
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

TEST_F(ReadFile, EveryByteIsWrittenAsTheEnvelopeWritesIt) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  tree.file("work/ascii.txt", all);
  std::string binary;
  for (int c = 0; c < 0x100; ++c) binary.push_back(static_cast<char>(c));
  tree.file("work/all.bin", binary);
  const auto envelope = [](const ReadFileResponse& response) {
    nlohmann::json out = nlohmann::json::object();
    out["ok"] = response.ok;
    if (response.content) out["content"] = *response.content;
    if (response.base64) out["base64"] = *response.base64;
    if (response.error) out["error"] = *response.error;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  for (const auto& [path, as_binary] : std::vector<std::pair<std::string, bool>>{
           {"ascii.txt", false}, {"ascii.txt", true}, {"all.bin", true}, {"all.bin", false}}) {
    const auto response = read(path, as_binary);
    EXPECT_EQ(body(response), envelope(response)) << path << " " << as_binary;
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
  // A regular file whose read fails for anyone, root included: the loopback interface has no
  // link speed to tell.
  const auto response = handle_read_file(ReadFileRequest{"/sys/class/net/lo", "speed", false});
  EXPECT_EQ(write_read_file_response(response),
            R"j({"error":"Invalid argument (os error 22)","ok":false})j");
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
