// The simulated pump is what the upload tests trust about the wire; these
// check the parts where a mistake would silently corrupt them.

#include "pump/SimPump.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <unistd.h>

using namespace std::chrono_literals;
using sim::Script;
using sim::SimPump;

namespace {

// Parameters show by name in test listings.
template <class Param>
    requires requires(Param p) { p.name; }
// Found through argument-dependent lookup by the test framework for any parameter type with a name
// member, so a failing case prints that name instead of the raw bytes of the struct.
void PrintTo(const Param& p, std::ostream* os) {
    *os << p.name;
}

// Each frame is answered with one of these bytes; kNak also answers the wake-up byte 0x7B, as
// wakeBootLoader checks.
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;
using Block = std::vector<uint8_t>;

// The program's end of the line, as a plain descriptor.
struct Link {
    int fd;
    // O_NOCTTY keeps the pump's device from becoming the test process's controlling terminal. A
    // failed open throws, so no test goes on with a descriptor of -1.
    explicit Link(const SimPump& pump) : fd(::open(pump.devicePath().c_str(), O_RDWR | O_NOCTTY)) {
        if (fd < 0) throw std::runtime_error("cannot open " + pump.devicePath());
    }
    ~Link() { ::close(fd); }

    // Loops because write may take only part of the bytes. A failed ASSERT here returns only from
    // send, not from the calling test.
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Up to count bytes; fewer when the time runs out.
    std::string read(size_t count, std::chrono::milliseconds timeout = 3s) const {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count) {
            // Rounding up keeps a remainder under a millisecond alive: 0.4 ms left becomes a 1 ms
            // poll instead of 0, which would end the loop before the last bytes could come.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            // Reads no more than is still missing, so extra bytes stay queued for the next call:
            // with count 14 and 10 bytes got, at most 4 are taken.
            const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // True when no byte arrives within 300 ms; an answer slower than that would go unseen.
    bool quiet() const { return read(1, 300ms).empty(); }
};

// Byte i is (seed*31 + i*7) mod 256, so seed 2 starts 62, 69, 76; different seeds give different
// blocks, which lets the order of accepted blocks be checked.
Block blockData(int seed) {
    Block data(128);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return data;
}

// Data made of the bytes that mean something outside a frame.
Block trickyData() {
    // Ten bytes: a command, the wake-up byte, EOT, SOH, NAK and ACK, repeated over the 128 bytes.
    // Inside a frame none of them may be taken for what it means outside one.
    const std::string pattern = "#100\r\x7B\x04\x01\x15\x06";
    Block data(128);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(pattern[i % pattern.size()]);
    return data;
}

enum class Fault { None, Complement, Sum };

// SOH, block number, 0xFF minus the number, 128 data bytes and the low 8 bits of their sum. The
// number is cut to 8 bits, so 256 gives 0. For number 2 the header is 01 02 FD, or 01 02 FE with
// Fault::Complement; Fault::Sum adds 1 to the last byte.
std::string frame(int number, const Block& data, Fault fault = Fault::None) {
    const auto n = static_cast<uint8_t>(number);
    std::string bytes{'\x01', static_cast<char>(n), static_cast<char>(0xFF - n + (fault == Fault::Complement))};
    bytes.append(data.begin(), data.end());
    bytes.push_back(static_cast<char>(std::accumulate(data.begin(), data.end(), 0u) + (fault == Fault::Sum)));
    return bytes;
}

void wakeBootLoader(const Link& link) {
    link.send("\x7B");
    ASSERT_EQ(link.read(1), std::string(1, kNak));
}

// An empty answer means the pump must stay silent.
struct Handshake {
    const char* name;
    Script script;
    std::string resetAnswer;
    std::string wakeUpAnswer;
};

class SimPumpHandshake : public testing::TestWithParam<Handshake> {};

TEST_P(SimPumpHandshake, AnswersResetAndFirstWakeUpOnly) {
    const Handshake& h = GetParam();
    SimPump pump(h.script);
    Link link(pump);

    // Both commands go out in one write, so the pump must split them at the carriage returns.
    link.send("#150\r#100\r");
    if (h.resetAnswer.empty())
        EXPECT_TRUE(link.quiet());
    else
        EXPECT_EQ(link.read(h.resetAnswer.size()), h.resetAnswer);

    const auto sent = std::chrono::steady_clock::now();
    link.send("\x7B");
    if (h.wakeUpAnswer.empty()) {
        EXPECT_TRUE(link.quiet());
    } else {
        EXPECT_EQ(link.read(h.wakeUpAnswer.size()), h.wakeUpAnswer);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(h.script.nakDelayMs));
    }

    // A second wake-up must go unanswered. The bytes total 12: 5 + 5 for the commands and 1 + 1
    // for the wake-ups.
    link.send("\x7B");
    EXPECT_TRUE(link.quiet());
    EXPECT_EQ(pump.commands(), (std::vector<std::string>{"#150\r", "#100\r"}));
    EXPECT_EQ(pump.receivedBytes().size(), 12u);
}

const Handshake kHandshakes[] = {
    {"Firmware", {}, "Resetting...\r\n", "\x15"},
    {"TextBeforeNak", {.beforeNak = "XY"}, "Resetting...\r\n", "XY\x15"},
    {"DelayedNak", {.nakDelayMs = 250}, "Resetting...\r\n", "\x15"},
    {"NoWakeUpAnswer", {.answerWakeUp = false}, "Resetting...\r\n", ""},
    {"AnswerWithoutNak", {.beforeNak = "C", .sendNak = false}, "Resetting...\r\n", "C"},
    {"ResetIgnored", {.answerReset = false}, "", ""},
    {"RescueMode", {.bootLoaderRunning = true}, "", "\x15"},
};

INSTANTIATE_TEST_SUITE_P(Scripts, SimPumpHandshake, testing::ValuesIn(kHandshakes),
                         [](const auto& info) { return std::string(info.param.name); });

// After good block 1 only number 2 is expected, so a repeated 1 and an early 3 are both refused.
// With the two corrupted frames, that makes 4 bad frames. No command is recorded even though the
// tricky data holds "#100\r".
TEST(SimPump, ChecksEveryFrame) {
    SimPump pump({.bootLoaderRunning = true});
    Link link(pump);
    wakeBootLoader(link);
    const Block first = trickyData(), second = blockData(2);
    const struct {
        const char* name;
        std::string frame;
        char answer;
    } steps[] = {
        {"good 1", frame(1, first), kAck},
        {"wrong complement", frame(2, second, Fault::Complement), kNak},
        {"wrong sum", frame(2, second, Fault::Sum), kNak},
        {"1 again", frame(1, first), kNak},
        {"3 too early", frame(3, second), kNak},
        {"good 2", frame(2, second), kAck},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        link.send(step.frame);
        EXPECT_EQ(link.read(1), std::string(1, step.answer));
    }
    EXPECT_EQ(pump.acceptedBlocks(), (std::vector<Block>{first, second}));
    EXPECT_EQ(pump.badFrames(), 4);
    EXPECT_TRUE(pump.commands().empty());

    // EOT gets no answer; waitFor is needed because the pump handles it asynchronously.
    link.send("\x04");
    EXPECT_TRUE(pump.waitFor([&] { return pump.eotSeen(); }, 3s));
    EXPECT_TRUE(link.quiet());
    // The new firmware runs and takes commands again.
    link.send("#100\r");
    EXPECT_EQ(link.read(14), "Resetting...\r\n");
}

// Blocks 1 to 255 carry their own numbers; block 256 must carry 0. Block 256 sent as number 1 is
// refused and counted bad; sent as 0, and then 257 as 1, they are accepted: 257 blocks in all.
TEST(SimPump, BlockNumbersWrapAfter255) {
    SimPump pump({.bootLoaderRunning = true});
    Link link(pump);
    wakeBootLoader(link);
    std::string frames, answers;
    for (int k = 1; k <= 255; ++k) {
        frames += frame(k, blockData(k));
        answers += kAck;
    }
    frames += frame(1, blockData(256));  // the 256th block has number 0
    answers += kNak;
    frames += frame(0, blockData(256)) + frame(1, blockData(257));
    answers += std::string(2, kAck);

    // All 258 frames go out at once, so the pump must frame them out of one continuous stream.
    link.send(frames);

    EXPECT_EQ(link.read(answers.size()), answers);
    const auto accepted = pump.acceptedBlocks();
    ASSERT_EQ(accepted.size(), 257u);
    EXPECT_EQ(accepted[254], blockData(255));
    EXPECT_EQ(accepted[255], blockData(256));
    EXPECT_EQ(accepted[256], blockData(257));
    EXPECT_EQ(pump.badFrames(), 1);
}

// Three frames; after the second one, before its answer is read, the
// program's restart request. The boot loader records it without an answer.
struct BlockScript {
    const char* name;
    Script script;
    // Block numbers of the three frames; acceptedFrames indexes into the three data blocks.
    int numbers[3];
    std::string secondAnswer;
    std::vector<int> acceptedFrames;
};

class SimPumpBlockScript : public testing::TestWithParam<BlockScript> {};

TEST_P(SimPumpBlockScript, AnswersTheSecondBlockAsScripted) {
    const BlockScript& s = GetParam();
    SimPump pump(s.script);
    Link link(pump);
    wakeBootLoader(link);
    std::vector<Block> data;
    for (int i = 0; i < 3; ++i) data.push_back(blockData(10 + i));

    link.send(frame(s.numbers[0], data[0]));
    EXPECT_EQ(link.read(1), std::string(1, kAck));

    const auto sent = std::chrono::steady_clock::now();
    // The restart request follows the frame in the same write, so it arrives while the frame's
    // answer is still pending.
    link.send(frame(s.numbers[1], data[1]) + "#100\r");
    if (s.secondAnswer.empty()) {
        EXPECT_TRUE(link.quiet());
    } else {
        EXPECT_EQ(link.read(s.secondAnswer.size()), s.secondAnswer);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(s.script.lateReplyMs));
    }

    link.send(frame(s.numbers[2], data[2]));
    EXPECT_EQ(link.read(1), std::string(1, kAck));
    std::vector<Block> accepted;
    for (int i : s.acceptedFrames) accepted.push_back(data[i]);
    EXPECT_EQ(pump.acceptedBlocks(), accepted);
    EXPECT_EQ(pump.commands(), std::vector<std::string>{"#100\r"});
    EXPECT_EQ(pump.badFrames(), 0);
}

// Where the second block is refused, the third frame repeats number 2. Only Late accepts it, so
// its third frame is 3.
const BlockScript kBlockScripts[] = {
    {"Nak", {.bootLoaderRunning = true, .nakAtBlock = 2}, {1, 2, 2}, "\x15", {0, 2}},
    {"Silent", {.bootLoaderRunning = true, .silentAtBlock = 2}, {1, 2, 2}, "", {0, 2}},
    {"Garbage", {.bootLoaderRunning = true, .garbageAtBlock = 2}, {1, 2, 2}, "\x80", {0, 2}},
    {"OtherGarbage", {.bootLoaderRunning = true, .garbageAtBlock = 2, .garbageByte = 0xC6}, {1, 2, 2}, "\xC6", {0, 2}},
    {"Late", {.bootLoaderRunning = true, .lateAtBlock = 2, .lateReplyMs = 400}, {1, 2, 3}, "\x06", {0, 1, 2}},
    // The stray byte goes out when the frame starts, before the frame's own answer.
    {"StrayBeforeNak", {.bootLoaderRunning = true, .nakAtBlock = 2, .strayAtBlock = 2}, {1, 2, 2}, "\x06\x15", {0, 2}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, SimPumpBlockScript, testing::ValuesIn(kBlockScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// nakAtBlock counts from the boot loader's start, so the first frame after the reset is refused. A
// scripted refusal is not counted as a bad frame.
TEST(SimPump, BlockIndexStartsAgainWithTheBootLoader) {
    SimPump pump({.nakAtBlock = 1});
    Link link(pump);
    link.send("#100\r");
    EXPECT_EQ(link.read(14), "Resetting...\r\n");
    wakeBootLoader(link);
    link.send(frame(1, blockData(1)));
    EXPECT_EQ(link.read(1), std::string(1, kNak));
    EXPECT_EQ(pump.badFrames(), 0);
}

TEST(SimPump, VanishAtBlockClosesTheDevice) {
    SimPump pump({.bootLoaderRunning = true, .vanishAtBlock = 2});
    Link link(pump);
    wakeBootLoader(link);
    link.send(frame(1, blockData(1)));
    EXPECT_EQ(link.read(1), std::string(1, kAck));

    // A lone SOH starts block 2, which is where the script makes the device vanish.
    link.send("\x01");
    pollfd p{link.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    EXPECT_EQ(::write(link.fd, "\x02", 1), -1);
    EXPECT_EQ(pump.receivedBytes().back(), 0x01);
    EXPECT_EQ(pump.acceptedBlocks().size(), 1u);
    // Sent after the device is gone, so it checks that the pump copes with a missing device.
    pump.send("\x06");  // nothing left to write to; must not fail
}

}  // namespace
