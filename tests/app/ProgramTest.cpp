// The program as a process: its exit status and what reaches the pump.
#include "pump/SimPump.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono;

namespace {

struct Outcome {
    int status = -1;  // exit status, -1 when killed or not finished
    std::string output;
    std::string errors;
};

// Runs a program with HOME set and the extra environment, headless, and
// waits for its end (killing it after the limit).
Outcome runProgram(const std::string& program, const std::string& home,
                   const std::vector<std::string>& extraEnv = {}, seconds limit = minutes(1)) {
    testsupport::TempDir scratch;
    const std::string outFile = scratch.file("stdout");
    const std::string errFile = scratch.file("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        for (const std::string& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
#ifndef __SANITIZE_ADDRESS__
        // A program that reads without end fails here before it fills the machine.
        const rlimit memory{4ull << 30, 4ull << 30};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        ::dup2(::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::dup2(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    const auto deadline = steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    outcome.output = testsupport::readFile(outFile);
    outcome.errors = testsupport::readFile(errFile);
    return outcome;
}

}  // namespace

// The start-up of main itself: the uploader is the main window and the only
// one shown, in the middle of the screen, and errors reach the real error
// box under the program's name.
TEST(ProgramTest, showsTheUploaderAndNamesTheErrorBox) {
    testsupport::TempDir home;
    const Outcome o = runProgram(ZELVDRIVER_PROGRAM, home.path(), {"ZELV_DRIVER_SCRIPT=look"});
    EXPECT_EQ(o.status, 0) << o.errors;
    EXPECT_EQ(o.output,
              "main window: TForm1 \"Firmware Uploader, ver.2.1\"\n"
              "shown: TForm1 \"Firmware Uploader, ver.2.1\"\n"
              "place: centred\n"
              "file chooser: hidden\n"
              "error box: \"ZelvFlash\" \"Can't perform this operation on a closed port.\"\n");
}

TEST(ProgramTest, startUpFailureEndsWithStatusOneAndAReport) {
    testsupport::TempDir home;
    home.write("zelvdev.conf", "[DOSER]\nCOM=/dev/caf\xE9\n");
    const Outcome o = runProgram(ZELVFLASH_PROGRAM, home.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("EEncodingError"), std::string::npos) << o.errors;
    EXPECT_NE(o.errors.find("No mapping for the Unicode character exists in the target multi-byte code page"),
              std::string::npos);
}

// A configuration file that cannot be read through: start-up ends at once.
class SpecialConfigStartUpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SpecialConfigStartUpTest, endsWithStatusOneNamingThePath) {
    testsupport::TempDir home;
    const std::string path = home.file("zelvdev.conf");
    if (std::string(GetParam()) == "fifo")
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else
        ASSERT_EQ(::symlink(GetParam(), path.c_str()), 0);
    const auto start = steady_clock::now();
    const Outcome o = runProgram(ZELVFLASH_PROGRAM, home.path(), {}, seconds(20));
    EXPECT_EQ(o.status, 1) << "killed after " << duration_cast<seconds>(steady_clock::now() - start).count() << " s";
    EXPECT_NE(o.errors.find("EFOpenError: Cannot open file \"" + path + "\". Not a regular file"), std::string::npos)
        << o.errors;
}

std::string kindName(const ::testing::TestParamInfo<const char*>& info) {
    const std::string kind = info.param;
    return kind == "fifo" ? kind : kind == "/dev/zero" ? "linkToDevZero" : "linkToDevNull";
}

// Start-up only reads: a link to a device is safe here.
INSTANTIATE_TEST_SUITE_P(Kinds, SpecialConfigStartUpTest, ::testing::Values("fifo", "/dev/zero", "/dev/null"),
                         kindName);

class CloseDuringUploadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CloseDuringUploadTest, endsTheProgramWithNothingMoreSent) {
    sim::SimPump pump;
    testsupport::TempDir home;
    const std::string config = "\xEF\xBB\xBF[DOSER]\nCOM=" + pump.devicePath() + "\n\n";
    home.write("zelvdev.conf", config);
    const std::string image = home.write("fw.bin", std::string(40 * 128, '\x42'));
    // The upload needs about 8 s; closing comes in the middle of the blocks.
    const Outcome o = runProgram(ZELVDRIVER_PROGRAM, home.path(),
                                 {"ZELV_DRIVER_SCRIPT=upload", "ZELV_DRIVER_IMAGE=" + image,
                                  "ZELV_DRIVER_CLOSE_AFTER_MS=4000",
                                  std::string("ZELV_DRIVER_CLOSE_WITH=") + GetParam()});
    EXPECT_EQ(o.status, 0) << o.errors;
    EXPECT_EQ(o.errors.find("error box"), std::string::npos) << o.errors;
    const std::size_t blocks = pump.acceptedBlocks().size();
    EXPECT_GT(blocks, 0u);
    EXPECT_LT(blocks, 41u);
    EXPECT_FALSE(pump.eotSeen());
    // The failure path's restart request never came either.
    const auto wire = pump.receivedBytes();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), '#'), 1) << "only the restart request before the handshake";
    EXPECT_EQ(testsupport::readFile(home.file("zelvdev.conf")), config);
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseDuringUploadTest, ::testing::Values("button", "titlebar"));
