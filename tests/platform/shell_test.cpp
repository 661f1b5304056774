// Command runners, the quoting helper, key lookup and the file checks.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/internal.h"
#include "tests/platform/support.h"

using corvel::platform::ShellQuote;
using ptest::Captured;

namespace {

// Adds nothing to PlatformTest: each test gets the scratch directory, the recording scripts first
// on PATH and the layer's directories.
class ShellTest : public ptest::PlatformTest {};

// Every hostile value comes back out of the shell as exactly one argument
// with its text unchanged, and nothing in it runs.
TEST_F(ShellTest, QuotedValueReachesCommandAsOneUnchangedArgument) {
  // The shell would create this file if quoting failed for the $(...), backquote or ';' values.
  // Its absence at the end shows that nothing ran.
  const std::string marker = Path("ran");
  const std::string values[] = {
      "plain",
      "with space",
      "it's",
      "\"double\" 'single'",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "a; touch " + marker,
      "back\\slash & | > <",
      "",
  };
  for (const std::string& value : values) {
    // printf reuses its format for each argument. "[value]#[extra]#" therefore proves the value
    // arrived as exactly one argument, even when empty, which gives "[]#".
    const char* line = cmd2_system(("printf '[%s]#' " + ShellQuote(value) + " extra").c_str());
    ASSERT_NE(line, nullptr) << value;
    EXPECT_EQ(std::string(line), "[" + value + "]#[extra]#") << value;
  }
  EXPECT_FALSE(corvel::platform::FileExists(marker));
}

TEST_F(ShellTest, SystemCmdReturnsRawWaitStatus) {
  // A null command gives −1. Otherwise the result is the raw wait status, so exit 3 must be
  // unpacked with WEXITSTATUS, and an unknown command shows the shell's 127.
  EXPECT_EQ(system_cmd(nullptr), -1);
  int status = system_cmd("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(system_cmd("true"), 0);
  status = system_cmd("no_such_command_corvel 2>/dev/null");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

// The library's own descriptors (sockets, files) stay out of every command.
TEST_F(ShellTest, DescriptorsFromThreeUpAreNotInherited) {
  // Number 100 lies above anything the test framework holds. The plain system() line below shows
  // the copy is inherited by children.
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 100), 100);
  close(fd);
  // $$ expands in the child shell, so the probe checks that shell's own descriptor table. An exit
  // code of 1 from test means descriptor 100 was absent.
  const char* probe = "test -e /proc/$$/fd/100";
  ASSERT_EQ(WEXITSTATUS(system(probe)), 0) << "control: a plain fork+exec inherits it";
  EXPECT_EQ(WEXITSTATUS(system_cmd(probe)), 1);
  // grep -x matches only the exact name "100", so "closed" is the last line only when the child
  // lacks that descriptor.
  const char* line = cmd2_system("ls /proc/$$/fd | grep -x 100 || echo closed");
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "closed\n");
  close(100);
}

void OnSignal(int) {}

// A second thread sends SIGUSR1 to this thread every 20 ms while system_cmd waits on a 0.3 s
// child, so the wait is interrupted several times. The call must log "cmd got EINTR" and still
// return exit status 4.
TEST_F(ShellTest, SignalDuringWaitIsReportedAndStatusStillReturned) {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: waitpid sees EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> done{false};
  // pthread_kill with this id delivers the signal to the thread blocked in waitpid, not to
  // whichever thread the process picks.
  const pthread_t waiter = pthread_self();
  std::thread signaller([&] {
    while (!done) {
      pthread_kill(waiter, SIGUSR1);
      usleep(20000);
    }
  });
  Captured cap;
  int status = system_cmd("sleep 0.3; exit 4");
  done = true;
  signaller.join();
  cap.Stop();
  // The old action is restored before the assertions, so a failing assertion cannot leave the test
  // handler installed.
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_NE(cap.out.find("cmd got EINTR\n"), std::string::npos);
}

// A command with no output line gives nullptr. Otherwise the pointer holds only the last line,
// keeping its newline if it has one. Each thread has its own buffer, so another thread's call
// leaves this pointer's text alone.
TEST_F(ShellTest, Cmd2SystemGivesLastLinePerThread) {
  EXPECT_EQ(cmd2_system(nullptr), nullptr);
  EXPECT_EQ(cmd2_system("true"), nullptr);
  const char* mine = cmd2_system("printf 'one\\ntwo\\nthree\\n'");
  ASSERT_NE(mine, nullptr);
  EXPECT_STREQ(mine, "three\n");
  std::string other;
  // The copy into other is made inside the second thread, before that thread's buffer goes away.
  std::thread([&] { other = cmd2_system("echo other"); }).join();
  EXPECT_EQ(other, "other\n");
  EXPECT_STREQ(mine, "three\n");  // another thread's call left ours alone
  const char* noEnd = cmd2_system("printf 'a\\nlast'");
  ASSERT_NE(noEnd, nullptr);
  EXPECT_STREQ(noEnd, "last");
}

// Any line containing the key is a hit, commented lines included. The text after '=' comes back
// with its newline. A 100-character value comes back as its first 63 characters in the 64-byte
// buffer.
TEST_F(ShellTest, SeekKeyValueTakesFirstLineContainingKey) {
  const std::string file = Path("conf/hostapd.conf");
  ptest::WriteFile(file, "interface=p2p0\n#channel=1\nchannel=6\nssid=x\n");
  char out[64];
  EXPECT_EQ(Velmo_Seek_KeyValue(file.c_str(), "channel", out), 0);
  EXPECT_STREQ(out, "1\n");  // the commented line comes first
  EXPECT_EQ(Velmo_Seek_KeyValue(file.c_str(), "ssid", out), 0);
  EXPECT_STREQ(out, "x\n");
  ptest::WriteFile(file, "ssid=" + std::string(100, 'n') + "\n");
  EXPECT_EQ(Velmo_Seek_KeyValue(file.c_str(), "ssid", out), 0);
  EXPECT_EQ(std::string(out), std::string(63, 'n'));

  // On failure the call returns −1, empties out and prints a message: one for a missing key and
  // one for a file that cannot be opened.
  Captured cap;
  memset(out, 'z', sizeof out);
  EXPECT_EQ(Velmo_Seek_KeyValue(file.c_str(), "hw_mode", out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Velmo_Seek_KeyValue(Path("missing").c_str(), "ssid", out), -1);
  cap.Stop();
  EXPECT_EQ(cap.out, "get key hw_mode fail\nopen error " + Path("missing") + "\n");
}

TEST_F(ShellTest, FileChecksJoinEnvironmentDirectoryAndName) {
  ptest::WriteFile(Path("conf/hostapd.conf"), "");
  ptest::WriteFile(Path("ko/llc.ko"), "");
  // The variable and the name are joined by plain concatenation. So the CONF value carries its own
  // slash, while the KO value without one yields ".../kollc.ko". That file does not exist, so the
  // check returns −1 and prints the path.
  setenv("WIFI_PATH_CONF", (ConfDir() + "/").c_str(), 1);
  setenv("WIFI_PATH_KO", KoDir().c_str(), 1);  // no trailing slash
  char out[256];
  Captured cap;
  EXPECT_EQ(Velmo_Check_FileExist_Conf("hostapd.conf", out), 0);
  EXPECT_EQ(std::string(out), ConfDir() + "/hostapd.conf");
  EXPECT_EQ(Velmo_Check_FileExist_Ko("llc.ko", out), -1);
  EXPECT_EQ(std::string(out), KoDir() + "llc.ko");
  cap.Stop();
  EXPECT_EQ(cap.out, "file not exisit " + KoDir() + "llc.ko\n");
  unsetenv("WIFI_PATH_CONF");
  unsetenv("WIFI_PATH_KO");

  // A path that would not fit the documented buffer is refused before a byte
  // of it is written, whatever the variable holds.
  const std::string longDir = Path(std::string(200 - Path("").size(), 'd')) + "/";
  for (const char* var : {"WIFI_PATH_CONF", "WIFI_PATH_KO"}) {
    setenv(var, longDir.c_str(), 1);
    char big[512];
    memset(big, 'z', sizeof big);
    Captured cap3;
    EXPECT_EQ(std::string(var) == "WIFI_PATH_KO" ? Velmo_Check_FileExist_Ko("llc.ko", big)
                                                 : Velmo_Check_FileExist_Conf("hostapd.conf", big),
              -1)
        << var;
    cap3.Stop();
    EXPECT_EQ(std::string(big, sizeof big), std::string(sizeof big, 'z')) << var;
    unsetenv(var);
  }
  char edge[CORVEL_FILE_PATH_MAX];
  // fits is sized so that fits + "/x.ko" is CORVEL_FILE_PATH_MAX − 1 characters long: path and
  // terminator fill edge exactly and must still be accepted.
  const std::string fits = Path(std::string(CORVEL_FILE_PATH_MAX - 1 - Path("").size() - 5, 'f'));
  mkdir(fits.c_str(), 0755);
  ptest::WriteFile(fits + "/x.ko", "");
  setenv("WIFI_PATH_KO", (fits + "/").c_str(), 1);
  EXPECT_EQ(Velmo_Check_FileExist_Ko("x.ko", edge), 0) << "exactly the maximum";
  EXPECT_EQ(std::string(edge), fits + "/x.ko");
  unsetenv("WIFI_PATH_KO");

  // Without the variables each check falls back to /ext/demo/wifi/. This part runs only when that
  // directory is absent: each check then prints the error, returns −1 and leaves out as it was.
  if (corvel::platform::FileExists("/ext/demo/wifi/")) return;
  Captured cap2;
  strcpy(out, "untouched");
  EXPECT_EQ(Velmo_Check_FileExist_Conf("hostapd.conf", out), -1);
  EXPECT_EQ(Velmo_Check_FileExist_Ko("llc.ko", out), -1);
  cap2.Stop();
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(cap2.out,
            "wifi config path err default /ext/demo/wifi/\n"
            "wifi config path err default /ext/demo/wifi/\n");
}

}  // namespace
