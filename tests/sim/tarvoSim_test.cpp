// The tarvo-sim program as a separate process: readiness line, TCP and
// pseudo-terminal service, commands on standard input, clean end on a signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "protocol/uKorvel97.h"
#include "sim/uSimText.h"
#include "tests/support/uTestHttpClient.h"
#include "tests/support/uTestProcess.h"
#include "uSimTestSupport.h"

namespace {

// One tarvo-sim process with pipes on its standard streams.
class TSimProcess : public TTestProcess {
 public:
  // The list is taken by value and moved on to the base, so each test can write its options in
  // place as a braced list.
  explicit TSimProcess(std::vector<std::string> args) : TTestProcess(TARVO_SIM_EXE, std::move(args)) {}

  // The readiness line, or empty when it does not come.
  std::string WaitReady() { return ReadLine(20000); }
  // Bytes go out exactly as given, so the caller puts in the newline that ends a command.
  void Command(const std::string& line) { Write(line); }
  std::string ReadOut(std::string_view until) { return ReadOutUntil(std::string(until), 3000); }
};

// The text after prefix up to the next space; empty when prefix is not in the line.
std::string Field(const std::string& line, const std::string& prefix) {
  const std::size_t at = line.find(prefix);
  if (at == std::string::npos) return {};
  const std::size_t from = at + prefix.size();
  return line.substr(from, line.find(' ', from) - from);
}

// Returns 0 when no port can be read. That cannot be mistaken for a real port because the accepted
// range starts at 1, and its upper end of 65535 makes the cast to 16 bits lossless.
std::uint16_t PortField(const std::string& line, const std::string& prefix) {
  long long port = 0;
  const std::string text = Field(line, prefix);
  return ParseSimNumber(text, 1, 65535, port) ? static_cast<std::uint16_t>(port) : 0;
}

// Port 0 lets the system choose a free port, so runs do not collide; the number actually in use
// has to be taken from the readiness line.
TEST(TarvoSimProcess, AnswersIdentificationOverTcpAndEndsOnSigterm) {
  TSimProcess sim({"--tcp", "127.0.0.1:0", "--no-pty", "--setup-port", "0", "--inputs", "16", "--outputs", "4"});
  ASSERT_GT(sim.Pid, 0);
  const std::string ready = sim.WaitReady();
  // rfind with position 0 can match at the very start and nowhere else, which makes this a
  // starts-with check.
  ASSERT_EQ(ready.rfind("tarvo-sim ready tcp=127.0.0.1:", 0), 0u) << ready;
  EXPECT_NE(ready.find(" setup=127.0.0.1:"), std::string::npos) << ready;
  const std::uint16_t port = PortField(ready, "tcp=127.0.0.1:");
  ASSERT_NE(port, 0) << ready;
  const int fd = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  const std::string request = BuildPacket97(0xFE, 0x21, 0xF3);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // could end the whole test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string buffer;
  const std::string reply = ReadPacket(fd, buffer);
  ASSERT_EQ(CheckPacket97(reply), 0);
  const TKorvelFormat97 p = ParsePacket97(reply);
  // The request went to 0xFE, yet the reply carries the module's own address 0x31, while the
  // signature 0x21 comes back unchanged.
  EXPECT_EQ(p.Adr, 0x31);
  EXPECT_EQ(p.Sig, 0x21);
  EXPECT_EQ(p.Inst, 0);
  // The 16/4 in the text follows from the --inputs 16 and --outputs 4 options above.
  EXPECT_EQ(p.Data, "TARVO ETH 16/4; v0100.03.30; f97,66");

  // The process is stopped while fd is still open, so that the recv below can see the connection
  // end.
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // the connection went with the process
  ::close(fd);
}

// The data port is still announced in this mode but marked "(refused)"; connecting to it has to
// fail while the web port goes on serving.
TEST(TarvoSimProcess, ProxyModeModuleRefusesDataAndServesItsPages) {
  const std::string host = OwnLoopback(174);
  TSimProcess sim({"--tcp", host + ":0", "--no-pty", "--no-stdin", "--setup-port", "0", "--refuse-data", "--web", "0"});
  ASSERT_GT(sim.Pid, 0);
  const std::string ready = sim.WaitReady();
  EXPECT_NE(ready.find("(refused)"), std::string::npos) << ready;
  // Field stops at a space, so the line is cut at the marker first to keep "(refused)" out of the
  // port text.
  const std::uint16_t data = PortField(ready.substr(0, ready.find("(refused)")), "tcp=" + host + ":");
  const std::uint16_t web = PortField(ready, "web=" + host + ":");
  ASSERT_NE(data, 0) << ready;
  ASSERT_NE(web, 0) << ready;
  EXPECT_EQ(ConnectTcp(host, data), -1);
  TTestHttpClient client(host, web);
  auto res = client.Get("/iss.xml");
  // Ends the test here on a failed request, since the lines below dereference res.
  ASSERT_TRUE(res) << client.LastError();
  EXPECT_EQ(res->Status, 200);
  EXPECT_NE(res->Body.find("lang=\"e\""), std::string::npos);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST(TarvoSimProcess, AnswersOverItsPseudoTerminal) {
  TSimProcess sim({"--no-tcp", "--kind", "RS", "--address", "7"});
  ASSERT_GT(sim.Pid, 0);
  const std::string ready = sim.WaitReady();
  const std::string path = Field(ready, "pty=");
  ASSERT_FALSE(path.empty()) << ready;
  EXPECT_EQ(ready.find("tcp="), std::string::npos);
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of programs executed later.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  // Raw mode must be set before the first write. Otherwise the terminal layer could echo bytes,
  // translate carriage returns or act on control characters inside the binary packets.
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  const std::string request = BuildPacket97(0x07, 0x05, 0xF3);
  ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
  std::string buffer;
  const TKorvelFormat97 p = ParsePacket97(ReadPacket(fd, buffer));
  EXPECT_EQ(p.Adr, 0x07);
  EXPECT_EQ(p.Sig, 0x05);
  // No sizes were passed, so 8/8 shows the defaults for this kind.
  EXPECT_EQ(p.Data, "TARVO RS 8/8; v0100.03.30; f97,66");
  // Five bytes: the address is the raw byte 7, not a digit, and the escape ends at '?' because
  // that is no hex digit.
  const std::string query = "*B\x07?\r";
  ASSERT_EQ(::write(fd, query.data(), query.size()), ssize_t(query.size()));
  // The new bytes are appended to whatever buffer holds after ReadPacket, so text that arrived
  // early is searched as well.
  EXPECT_NE(buffer.append(ReadUntil(fd, "\r")).find("TARVO RS 8/8"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST(TarvoSimProcess, TakesCommandsOnStandardInputAndEndsOnSigint) {
  TSimProcess sim({"--tcp", "127.0.0.1:0", "--no-pty", "--no-setup-menu"});
  ASSERT_GT(sim.Pid, 0);
  const std::string ready = sim.WaitReady();
  const std::uint16_t port = PortField(ready, "tcp=127.0.0.1:");
  ASSERT_NE(port, 0) << ready;
  sim.Command("input 3 1\n");
  // Waiting for the reply puts the input change before the TCP request, so the answer below cannot
  // show the old state.
  EXPECT_EQ(sim.ReadOut("ok\n"), "ok\n");
  const int fd = ConnectTcp("127.0.0.1", port);
  const std::string request = BuildPacket97(0x31, 1, 0x31);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string buffer;
  // Input 3 is bit 2 of the data byte, and 1 << 2 gives 04.
  EXPECT_EQ(ToHex(ParsePacket97(ReadPacket(fd, buffer)).Data), "04");
  ::close(fd);
  EXPECT_EQ(sim.Stop(SIGINT), 0);
}

TEST(TarvoSimProcess, QuitOnStandardInputEndsIt) {
  TSimProcess sim({"--tcp", "127.0.0.1:0", "--no-pty", "--no-setup-menu"});
  ASSERT_FALSE(sim.WaitReady().empty());
  sim.Command("quit\n");
  // Waits without sending a signal, so the exit has to come from the command itself.
  EXPECT_EQ(sim.Wait(), 0);
}

// Three runs that end by themselves, told apart by exit code: 0 for help, 2 for a bad option, 1
// for a port that cannot be opened.
TEST(TarvoSimProcess, HelpAndBadOptions) {
  {
    TSimProcess sim({"--help"});
    EXPECT_EQ(sim.Wait(), 0);
    // Reading after the exit works because a pipe keeps written bytes until they are read.
    EXPECT_NE(sim.ReadOut("\n\n").find("Usage: tarvo-sim"), std::string::npos);
  }
  {
    TSimProcess sim({"--inputs", "99"});
    EXPECT_EQ(sim.Wait(), 2);
    EXPECT_NE(ReadUntil(sim.Err, "help").find("tarvo-sim: option --inputs"), std::string::npos);
  }
  {
    // A port that is taken ends the program with a reason instead of a readiness line.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes bind pick a free one, which getsockname then writes back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    // The port is held in network byte order, hence ntohs. The blocker stays open until the child
    // has exited, so the port is occupied for the child's whole run.
    TSimProcess sim({"--tcp", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "--no-pty", "--no-setup-menu"});
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_NE(ReadUntil(sim.Err, "\n").find("cannot listen"), std::string::npos);
    ::close(blocker);
  }
}

}  // namespace
