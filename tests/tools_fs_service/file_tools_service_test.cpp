// read_file and glob_scan through the real tools service on loopback, with curl as the client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools_fs/deep_chain.hpp"
#include "tools_fs/fifo_writer.hpp"
#include "tools_fs/fixture.hpp"
#include "tools_server/server_fixture.hpp"

namespace zoravik::tools {
namespace {

using testing::TempTree;
using tools_server::testing::RunningServer;

// POSTs a JSON body with curl; the answer as "<status> <body>", so a table reads "200 {...}".
std::string post(const RunningServer& server, const std::string& route, const std::string& body) {
  const auto reply = tools_server::testing::curl(
      {"-H", "content-type: application/json", "--data-binary", body, server.url(route)});
  return std::to_string(reply.status) + " " + reply.body;
}

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump();
}

class FileToolsOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("work/hello.txt", "héllo\n");
    tree.file("work/empty.txt", "");
    tree.file("work/latin1.txt", "caf\xe9");
    tree.file("work/bom.txt", "\xef\xbb\xbfhi");
    tree.file("work/B.md", "b");
    tree.file("work/a.md", "a");
    tree.dir("work/c.md");
    tree.file("work/src/lib.rs", "");
    tree.file("work/.git/config", "[core]");
    tree.file("outside/secret.txt", "secret");
    tree.link("work/in.rs", "src/lib.rs");
    tree.link("work/out", tree / "outside");
    tree.link("work/src/cycle", "..");
  }
  std::string work() const { return (tree / "work").string(); }
  std::string read(const std::string& path, bool binary = false) const {
    return post(service, "/api/v1/read_file",
                R"({"root":)" + quoted(work()) + R"(,"path":)" + quoted(path) +
                    (binary ? R"(,"binary":true})" : "}"));
  }
  std::string glob(const std::string& pattern, std::optional<int> limit = std::nullopt) const {
    return post(service, "/api/v1/glob_scan",
                R"({"root":)" + quoted(work()) + R"(,"pattern":)" + quoted(pattern) +
                    (limit ? R"(,"limit":)" + std::to_string(*limit) : "") + "}");
  }

  TempTree tree;
  RunningServer service;  // the real route table
};

TEST_F(FileToolsOverHttp, ReadFile) {
  EXPECT_EQ(read("hello.txt"), R"(200 {"content":"héllo\n","ok":true})");
  EXPECT_EQ(read("hello.txt", true), R"(200 {"base64":"aMOpbGxvCg==","ok":true})");
  EXPECT_EQ(read("empty.txt"), R"(200 {"content":"","ok":true})");
  EXPECT_EQ(read("empty.txt", true), R"(200 {"base64":"","ok":true})");
  EXPECT_EQ(read(" src "), R"(200 {"error":"不是文件或不存在:  src ","ok":false})");
  EXPECT_EQ(read("latin1.txt"),
            R"(200 {"error":"文件不是合法 UTF-8 文本，请用 binary=true 读取","ok":false})");
  EXPECT_EQ(read("latin1.txt", true), R"(200 {"base64":"Y2Fm6Q==","ok":true})");
  EXPECT_EQ(read("bom.txt"), "200 {\"content\":\"\xef\xbb\xbfhi\",\"ok\":true}");
  EXPECT_EQ(read(".git/config"),
            R"(200 {"error":"包含隐藏目录段 (.开头): .git/config","ok":false})");
  EXPECT_EQ(read("out/secret.txt"), R"(200 {"error":"路径跳出工作区根: )" + work() + " -> " +
                                        (tree / "outside/secret.txt").string() +
                                        R"(","ok":false})");
}

TEST_F(FileToolsOverHttp, GlobScan) {
  EXPECT_EQ(glob("*.md"), R"(200 {"data":["B.md","a.md"],"ok":true,"truncated":false})");
  EXPECT_EQ(glob("*.md", 1), R"(200 {"data":["B.md"],"ok":true,"truncated":true})");
  // The limit reached, then a matching directory: truncated; nothing after the limit: not.
  EXPECT_EQ(glob("*.md", 2), R"(200 {"data":["B.md","a.md"],"ok":true,"truncated":true})");
  EXPECT_EQ(glob("*.md", 3), R"(200 {"data":["B.md","a.md"],"ok":true,"truncated":false})");
  EXPECT_EQ(glob(".git/*"), R"(200 {"data":[".git/config"],"ok":true,"truncated":false})");
  EXPECT_EQ(glob("**/*.rs"),
            R"(200 {"data":["src/lib.rs","src/lib.rs"],"ok":true,"truncated":false})");
  EXPECT_EQ(glob("out/*"), R"(200 {"data":[],"ok":true,"truncated":false})");
  EXPECT_EQ(glob(""), R"(200 {"data":[],"ok":true,"truncated":false})");
  EXPECT_EQ(glob("/etc/*"),
            R"(200 {"error":"pattern 不允许为绝对路径: /etc/*","ok":false,"truncated":false})");
  EXPECT_EQ(glob("../*"),
            R"(200 {"error":"pattern 包含穿越段: ../*","ok":false,"truncated":false})");
  EXPECT_EQ(glob("["), R"(200 {"error":"glob pattern 错误: Pattern syntax error near position )" +
                           std::to_string(work().size() + 1) +
                           R"(: invalid range pattern","ok":false,"truncated":false})");
}

TEST_F(FileToolsOverHttp, LimitZeroAndTooLargeMeanTwoHundred) {
  for (int i = 0; i < 201; ++i) tree.file("work/many/f" + std::to_string(1000 + i));
  for (const int limit : {0, 5000}) {
    const std::string answer = glob("many/*", limit);
    EXPECT_TRUE(answer.starts_with(R"(200 {"data":["many/f1000",)")) << limit;
    EXPECT_TRUE(answer.ends_with(R"("many/f1199"],"ok":true,"truncated":true})")) << limit;
  }
}

// ---- attacks through the service ------------------------------------------------------------

TEST_F(FileToolsOverHttp, LinkChainLongerThanAnyPathDoesNotLeaveTheRoot) {
  // Four relative links: two lead 2,100 folders down, two climb far above "/" and then name the
  // secret outside. The chain cannot be canonicalized ("File name too long"), yet the system
  // follows it link by link.
  testing::DeepChain chain(tree / "work", 2100);
  const std::string down = testing::DeepChain::repeated("d/", 1050);
  const std::string up = testing::DeepChain::repeated("../", 1200);
  ASSERT_TRUE(chain.link(0, "esc", down + "m"));
  ASSERT_TRUE(chain.link(1050, "m", down + "x"));
  ASSERT_TRUE(chain.link(2100, "x", up + "y"));
  ASSERT_TRUE(chain.link(
      900, "y", up + "../../../../" + (tree / "outside/secret.txt").relative_path().string()));

  const std::string refused =
      R"j(200 {"error":"IO 错误: File name too long (os error 36)","ok":false})j";
  EXPECT_EQ(read("esc"), refused);
  EXPECT_EQ(read("esc", true), refused);
  EXPECT_EQ(glob("esc"), R"(200 {"data":[],"ok":true,"truncated":false})");
}

// Swaps two names of the work folder again and again until stopped.
class SwapLoop {
 public:
  SwapLoop(std::filesystem::path a, std::filesystem::path b)
      : thread_([this, a = std::move(a), b = std::move(b)] {
          while (!stop_) {
            ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
            ++swaps_;
          }
        }) {}
  ~SwapLoop() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int swaps() const { return swaps_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

// Sends the same tool request in batches for a few seconds; every answer, each waited for at most
// a bounded time.
std::vector<tools_server::testing::HttpReply> post_repeatedly(const RunningServer& service,
                                                              const std::string& route,
                                                              const std::string& body) {
  constexpr int kBatch = 50;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<tools_server::testing::HttpReply> replies;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::string> args = {
        "-m", "30", "-H", "content-type: application/json", "--data-binary", body};
    for (int i = 0; i < kBatch; ++i) args.push_back(service.url(route));
    auto batch = tools_server::testing::curl_all(args);
    const bool complete = batch.size() == kBatch;
    replies.insert(replies.end(), batch.begin(), batch.end());
    if (!complete) {
      ADD_FAILURE() << "a request went unanswered";
      break;
    }
  }
  return replies;
}

TEST_F(FileToolsOverHttp, FolderSwappedForALinkNeverServesOutsideBytes) {
  tree.file("work/sub/f.txt", "inside");
  tree.file("elsewhere/f.txt", "OUTSIDE BYTES");
  tree.link("work/alt", tree / "elsewhere");
  const std::string body =
      R"({"root":)" + quoted(work()) + R"(,"path":"sub/f.txt","binary":false})";
  SwapLoop swapping(tree / "work/sub", tree / "work/alt");
  const auto replies = post_repeatedly(service, "/api/v1/read_file", body);
  swapping.stop();
  ASSERT_FALSE(replies.empty());
  int served = 0;
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("OUTSIDE"), std::string::npos) << reply.body;
    served += reply.body == R"({"content":"inside","ok":true})";
  }
  EXPECT_GT(swapping.swaps(), 0);
  RecordProperty("served_inside", served);
}

TEST_F(FileToolsOverHttp, LiteralPatternUnderAFolderSwappedForALinkListsNothingOutside) {
  // The name sub leads in turn to a folder inside and to one outside that holds OUTNAME.txt. The
  // match is judged on the file the walk found, so it is never listed, not even for an instant.
  tree.dir("work/sub");
  tree.file("elsewhere/OUTNAME.txt", "OUTSIDE");
  tree.link("work/alt", tree / "elsewhere");
  const std::string body = R"({"root":)" + quoted(work()) + R"(,"pattern":"sub/OUTNAME.txt"})";
  SwapLoop swapping(tree / "work/sub", tree / "work/alt");
  const auto replies = post_repeatedly(service, "/api/v1/glob_scan", body);
  swapping.stop();
  ASSERT_FALSE(replies.empty());
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.body, R"({"data":[],"ok":true,"truncated":false})");
  }
  EXPECT_GT(swapping.swaps(), 0);
}

TEST_F(FileToolsOverHttp, FifoSwappedInAnswersAtOnce) {
  tree.file("work/f.txt", "data");
  ASSERT_EQ(::mkfifo((tree / "work/p").c_str(), 0600), 0);
  // A writer waits for a reader of the FIFO: no read may open it, not even for an instant.
  testing::WaitingFifoWriter writer(tree / "work/p", "x");
  const std::string body = R"({"root":)" + quoted(work()) + R"(,"path":"f.txt"})";
  SwapLoop swapping(tree / "work/f.txt", tree / "work/p");
  const auto replies = post_repeatedly(service, "/api/v1/read_file", body);
  swapping.stop();
  EXPECT_TRUE(writer.still_waiting()) << "a read opened the FIFO";
  // Releases the writer, and a read that still waits on the FIFO, so the service can end.
  for (const char* name : {"work/f.txt", "work/p"}) {
    const int fd = ::open((tree / name).c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_FALSE(replies.empty());
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply.body == R"({"content":"data","ok":true})" ||
                reply.body == R"({"error":"不是文件或不存在: f.txt","ok":false})")
        << reply.body;
  }
  EXPECT_EQ(post(service, "/health", ""), "405 ");  // the service still answers
}

TEST_F(FileToolsOverHttp, GlobClimbingWithDotsStaysInTheRoot) {
  // ".*" matches ".." as well: each level could climb one folder, up to "/" and on into the whole
  // system, where nothing could ever be listed. The answer comes at once instead.
  const auto glob_within = [&](const std::string& pattern) {
    const auto reply = tools_server::testing::curl(
        {"-m", "30", "-H", "content-type: application/json", "--data-binary",
         R"({"root":)" + quoted(work()) + R"(,"pattern":)" + quoted(pattern) + R"(,"limit":1000})",
         service.url("/api/v1/glob_scan")});
    EXPECT_EQ(reply.status, 200) << pattern;
    std::set<std::string> listed;
    if (reply.status != 200) return listed;
    const auto answer = nlohmann::json::parse(reply.body);
    EXPECT_TRUE(answer["ok"].get<bool>()) << reply.body;
    for (const auto& path : answer["data"]) listed.insert(path.get<std::string>());
    return listed;
  };
  EXPECT_EQ(glob_within(".*/.*/.*/.*/**/*.txt"), std::set<std::string>{});
  EXPECT_EQ(glob_within(".*/.*/**/*.txt"), std::set<std::string>{});
  // Folders inside are still entered through "." and "..".
  const std::set<std::string> top_level = {"bom.txt", "empty.txt", "hello.txt", "latin1.txt"};
  EXPECT_EQ(glob_within(".*/*.txt"), top_level);
  EXPECT_EQ(glob_within("src/.*/*.txt"), top_level);
}

TEST_F(FileToolsOverHttp, RecursiveGlobOverADeepChainCostsWhatItWalks) {
  // Each folder is entered from the one above it, not resolved again from the root by name: the
  // 1,500 folders cost 1,500 steps, not a walk from the top for each.
  tree.dir("work/chain");
  testing::DeepChain chain(tree / "work/chain", 1500);
  ASSERT_TRUE(chain.link(1500, "end.txt", (tree / "work/hello.txt").string()));
  const std::string found = R"(200 {"data":["hello.txt"],"ok":true,"truncated":false})";
  EXPECT_EQ(glob("chain/**/end.txt"), found);
  EXPECT_EQ(glob("chain/**/*"), found);
}

TEST_F(FileToolsOverHttp, AFileTooLargeForMemoryGetsAnAnswerAndTheConnectionGoesOn) {
  const auto huge = tree.file("work/huge.bin");
  std::filesystem::resize_file(huge, std::uintmax_t{100} << 30);  // sparse
  const std::string refused = R"j({"error":"Cannot allocate memory (os error 12)","ok":false})j";
  for (const bool binary : {false, true}) {
    // Twice on one connection: the second request is answered as well.
    const std::string body = R"({"root":)" + quoted(work()) + R"(,"path":"huge.bin","binary":)" +
                             (binary ? "true" : "false") + "}";
    const auto replies = tools_server::testing::curl_all(
        {"-H", "content-type: application/json", "--data-binary", body,
         service.url("/api/v1/read_file"), service.url("/api/v1/read_file")});
    ASSERT_EQ(replies.size(), 2u) << binary;
    for (const auto& reply : replies) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, refused);
    }
  }
  EXPECT_EQ(read("hello.txt"), R"(200 {"content":"héllo\n","ok":true})");
}

// ---- one connection's work never holds another's ---------------------------------------------

// A request on a connection of its own, whose answer the test collects when it chooses.
class PendingRequest {
 public:
  PendingRequest(unsigned short port, const std::string& route, const std::string& body)
      : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "POST " + route +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(socket_, boost::asio::buffer(request));
  }
  // Some of the answer has arrived.
  bool answered() { return socket_.available() > 0; }
  // The whole answer (the service closes the connection after it).
  std::string answer() {
    std::string received;
    boost::system::error_code ignored;
    boost::asio::read(socket_, boost::asio::dynamic_buffer(received), ignored);
    return received;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// Folders each with two links to the next: a recursive walk of "busy/d0/**" meets every path
// through them, 2^17 folders from a fixture of a few dozen names. It keeps a glob busy for a while.
constexpr char kBusyWalk[] = "busy/d0/**/*.none";
void make_busy_folders(const TempTree& tree) {
  constexpr int kLevels = 16;
  for (int level = 0; level < kLevels; ++level) {
    const std::string folder = "work/busy/d" + std::to_string(level);
    tree.dir(folder);
    for (const char* name : {"/a", "/b"}) {
      tree.link(folder + name, "../d" + std::to_string(level + 1));
    }
  }
  tree.dir("work/busy/d" + std::to_string(kLevels));
}

// Tells when a folder is opened to be listed, so a test knows a walk has begun.
class FolderOpened {
 public:
  explicit FolderOpened(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0);
  }
  ~FolderOpened() { ::close(fd_); }
  FolderOpened(const FolderOpened&) = delete;
  FolderOpened& operator=(const FolderOpened&) = delete;
  bool wait() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 30'000) == 1;  // a guard only: the walk lists it at once
  }

 private:
  int fd_;
};

TEST_F(FileToolsOverHttp, ALongGlobNeverHoldsOtherConnections) {
  make_busy_folders(tree);
  FolderOpened walking(tree / "work/busy/d0");
  PendingRequest busy(service.port(), "/api/v1/glob_scan",
                      R"({"root":)" + quoted(work()) + R"(,"pattern":)" + quoted(kBusyWalk) + "}");
  ASSERT_TRUE(walking.wait()) << "the walk never began";
  // Other connections, and another file tool among them, are answered while the walk goes on.
  const auto health =
      tools_server::testing::curl({"-H", "connection: close", service.url("/health")});
  EXPECT_EQ(health.body, R"({"ok":true,"version":"0.0.3"})");
  EXPECT_EQ(read("hello.txt"), R"(200 {"content":"héllo\n","ok":true})");
  EXPECT_FALSE(busy.answered()) << "the walk was over before the other requests were answered";
  const std::string answer = busy.answer();
  EXPECT_TRUE(answer.ends_with(R"({"data":[],"ok":true,"truncated":false})")) << answer;
}

TEST_F(FileToolsOverHttp, AWalkOnALoopSharedWithAnotherConnectionHoldsNeitherOfThem) {
  // The busy walk again, but its connection shares its loop with another one that came first:
  // the walk must then leave the loop, and the other connection is answered meanwhile.
  make_busy_folders(tree);

  // A kept-alive connection, answered once so it surely has its loop; loops are filled a few
  // connections deep before another is woken, so the walk's connection joins it there.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket first(io);
  first.connect({boost::asio::ip::make_address("127.0.0.1"), service.port()});
  const auto ask_health = [&first] {
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(first, boost::asio::buffer(request));
    std::string received;
    boost::system::error_code error;
    while (!received.ends_with(R"({"ok":true,"version":"0.0.3"})") && !error) {
      char buffer[512];
      const std::size_t got = first.read_some(boost::asio::buffer(buffer), error);
      received.append(buffer, got);
    }
    return received;
  };
  EXPECT_TRUE(ask_health().starts_with("HTTP/1.1 200")) << "the first connection is not served";

  FolderOpened walking(tree / "work/busy/d0");
  PendingRequest busy(service.port(), "/api/v1/glob_scan",
                      R"({"root":)" + quoted(work()) + R"(,"pattern":)" + quoted(kBusyWalk) + "}");
  ASSERT_TRUE(walking.wait()) << "the walk never began";
  EXPECT_TRUE(ask_health().starts_with("HTTP/1.1 200"));
  EXPECT_FALSE(busy.answered()) << "the other connection waited for the walk";
  const std::string answer = busy.answer();
  EXPECT_TRUE(answer.ends_with(R"({"data":[],"ok":true,"truncated":false})")) << answer;
}

TEST_F(FileToolsOverHttp, NulBytesNeverReachTheSystem) {
  // Cut at the NUL, each text would name something else: hello.txt, the work folder itself.
  EXPECT_EQ(read(std::string("hello.txt") + '\0' + ".png"),
            R"(200 {"error":"不是文件或不存在: hello.txt\u0000.png","ok":false})");
  EXPECT_EQ(glob(std::string("hello.txt") + '\0' + ".png"),
            R"(200 {"data":[],"ok":true,"truncated":false})");
  EXPECT_EQ(glob(std::string("*.txt") + '\0'), R"(200 {"data":[],"ok":true,"truncated":false})");
  const std::string root_with_nul = work() + '\0' + "/../../etc";
  const std::string io_text = R"j({"error":"IO 错误: Invalid argument (os error 22)","ok":false)j";
  EXPECT_EQ(post(service, "/api/v1/read_file",
                 R"({"root":)" + quoted(root_with_nul) + R"(,"path":"hello.txt"})"),
            "200 " + io_text + "}");
  EXPECT_EQ(post(service, "/api/v1/glob_scan",
                 R"({"root":)" + quoted(root_with_nul) + R"(,"pattern":"*"})"),
            "200 " + io_text + R"(,"truncated":false})");
}

}  // namespace
}  // namespace zoravik::tools
