/*
 * Runs a simulated pump on a pseudo-terminal: the program opens the slave end, while a reader
 * thread polls the master end and a wake pipe. Each received byte is recorded, then parsed as a
 * text command in either mode, or as wake-up, frame and EOT bytes in boot-loader mode. Replies go
 * out at once or later from the poll loop. Every change to the records passes through record(),
 * which bumps a version under mutex_ and wakes waitFor. Writing one byte to the wake pipe ends the
 * thread, and descriptors close under fdMutex_ so send never writes to one being closed.
 */
#include "pump/SimPump.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <numeric>
#include <poll.h>
#include <system_error>
#include <termios.h>
#include <utility>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

namespace sim {

namespace {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kWakeUp = 0x7B;
// 1 + 1 + 128 + 1 = 131 bytes follow the SOH, which makes 132 with it.
constexpr size_t kFrameAfterSoh = 1 + 1 + 128 + 1;  // number, complement, data, sum

// Reports the current errno, so callers that close descriptors first must restore errno before
// calling.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Resets fd to -1, so a second call does nothing; loops also test for -1 to see that a descriptor
// is closed.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// The version bump happens in the same locked section as the change, and waiters are woken after
// the lock is released.
template <class Change>
void SimPump::record(Change change) {
    {
        std::lock_guard lock(mutex_);
        change();
        ++version_;
    }
    cv_.notify_all();
}

// A constructor that throws gets no destructor call, so whatever openDevice opened is closed here.
// errno is saved first because the closes may change it.
SimPump::SimPump(Script script)
    : script_(std::move(script)), mode_(script_.bootLoaderRunning ? Mode::BootLoader : Mode::Firmware) {
    if (!openDevice()) {
        const int error = errno;
        closeDevice();
        closeFd(wakeRead_);
        closeFd(wakeWrite_);
        errno = error;
        fail("pseudo-terminal");
    }
    // Started last, once every descriptor run() polls is open.
    reader_ = std::thread([this] { run(); });
}

// The slave is made raw before anybody else can open it, and it stays open
// with the pump, so the program's closing it never hangs the line up.
bool SimPump::openDevice() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return false;
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    termios raw;
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0 || ::tcgetattr(slave_, &raw) != 0) return false;
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave_, TCSANOW, &raw) != 0) return false;
    char name[256] = {};
    // ttyname_r returns its error instead of setting errno; copying it into errno lets fail report
    // it.
    if (const int rc = ::ttyname_r(slave_, name, sizeof name); rc != 0) {
        errno = rc;
        return false;
    }
    path_ = name;
    return true;
}

// vanish stops the reader, which needs the wake pipe, so the pipe is closed only after it.
SimPump::~SimPump() {
    vanish();
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

std::vector<Event> SimPump::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<uint8_t> SimPump::receivedBytes() const {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> bytes;
    for (const Event& e : received_) bytes.push_back(e.byte);
    return bytes;
}

std::vector<std::string> SimPump::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::vector<uint8_t>> SimPump::acceptedBlocks() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

int SimPump::badFrames() const {
    std::lock_guard lock(mutex_);
    return badFrames_;
}

bool SimPump::eotSeen() const {
    std::lock_guard lock(mutex_);
    return eotSeen_;
}

// The version is read before pred runs without the lock, so a change made while pred runs still
// makes the wait return at once. After the deadline, pred is tested one final time.
bool SimPump::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        const uint64_t seen = version_;
        // pred takes the lock itself through the accessors.
        lock.unlock();
        if (pred()) return true;
        lock.lock();
        if (!cv_.wait_until(lock, deadline, [&] { return version_ != seen; })) break;
    }
    lock.unlock();
    return pred();
}

// Holding fdMutex_ keeps closeDevice from closing master_ mid-write. Partial writes continue,
// EINTR retries, and any other failure drops the rest silently.
void SimPump::send(std::string_view bytes) {
    std::lock_guard lock(fdMutex_);
    while (master_ >= 0 && !bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// The reader returns when the wake pipe turns readable. After it joins, a later call finds it not
// joinable and only closes again, which does nothing.
void SimPump::vanish() {
    if (reader_.joinable()) {
        const char stop = 0;
        while (::write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
        }
        reader_.join();
    }
    closeDevice();
}

// The poll timeout comes from the earliest pending reply, and the wake pipe is checked before
// anything else. Due replies go out on every wake-up, timeouts included. A read of 0 or an error
// ends the thread, and bytes after one that closed the device are not handled.
void SimPump::run() {
    uint8_t buf[512];
    while (master_ >= 0) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int rc = ::poll(fds, 2, pollTimeoutMs());
        if (rc < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        sendDueReplies();
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        for (ssize_t i = 0; i < n && master_ >= 0; ++i) {
            record([&] { received_.push_back({now, buf[i]}); });
            handle(buf[i]);
        }
    }
}

// Frame bytes take precedence, so a '#' inside a frame is data. Outside commands, firmware mode
// ignores every byte.
void SimPump::handle(uint8_t byte) {
    if (inFrame_) {
        frame_.push_back(byte);
        if (frame_.size() == kFrameAfterSoh) finishFrame();
    } else if (!command_.empty() || byte == '#') {
        handleCommandByte(byte);
    } else if (mode_ == Mode::BootLoader) {
        handleBootLoaderByte(byte);
    }
}

// A command is "#", three digits and a carriage return. A byte that does not
// fit drops what was collected and counts on its own.
void SimPump::handleCommandByte(uint8_t byte) {
    // For "#100\r": n=1 must be '#', n=2 to 4 digits, and n=5 '\r'. In "#1x", the 'x' clears the
    // command and is handled again with command_ empty, so the retry re-enters here only for '#',
    // which fits at n=1.
    command_.push_back(static_cast<char>(byte));
    const size_t n = command_.size();
    const bool fits = n == 1 ? byte == '#' : n <= 4 ? (byte >= '0' && byte <= '9') : byte == '\r';
    if (!fits) {
        command_.clear();
        handle(byte);
        return;
    }
    if (n < 5) return;
    const std::string command = std::exchange(command_, {});
    record([&] { commands_.push_back(command); });
    // Commands are recorded in both modes, but only "#100\r" in firmware mode with answerReset
    // does anything.
    if (command == "#100\r" && mode_ == Mode::Firmware && script_.answerReset) {
        reply("Resetting...\r\n");
        startBootLoader();
    }
}

// The wake-up answer is sent once per boot-loader start, with nakDelayMs; if sendNak is false,
// only beforeNak is sent.
void SimPump::handleBootLoaderByte(uint8_t byte) {
    if (byte == kSoh) {
        startFrame();
    } else if (byte == kWakeUp && !wakeUpAnswered_) {
        wakeUpAnswered_ = true;
        if (script_.answerWakeUp)
            reply(script_.beforeNak + (script_.sendNak ? std::string(1, static_cast<char>(kNak)) : std::string()),
                  script_.nakDelayMs);
    } else if (byte == kEot) {
        // The new firmware runs from here on.
        mode_ = Mode::Firmware;
        record([&] { eotSeen_ = true; });
    }
}

void SimPump::startBootLoader() {
    mode_ = Mode::BootLoader;
    wakeUpAnswered_ = false;
    blockIndex_ = 0;
    expectedBlock_ = 1;
}

// blockIndex_ counts every SOH, retries and bad frames included. Vanishing closes the device
// before the frame starts, which ends the reader loop. The stray byte is written at once, ahead of
// any answer.
void SimPump::startFrame() {
    ++blockIndex_;
    if (blockIndex_ == script_.vanishAtBlock) {
        closeDevice();
        return;
    }
    if (blockIndex_ == script_.strayAtBlock) send(std::string(1, static_cast<char>(script_.strayByte)));
    inFrame_ = true;
    frame_.clear();
}

// The frame holds the number at [0], the complement 0xFF - number at [1], data at [2..129], and
// the data sum mod 256 at [130]. A bad frame gets NAK and leaves expectedBlock_ unchanged, so a
// retry with the same number can pass. Scripted overrides apply in order silent, NAK, garbage;
// only an accepted frame advances expectedBlock_.
void SimPump::finishFrame() {
    inFrame_ = false;
    const uint8_t number = frame_[0];
    const auto data = frame_.begin() + 2;
    const uint8_t sum = static_cast<uint8_t>(std::accumulate(data, data + 128, 0u));
    if (frame_[1] != static_cast<uint8_t>(0xFF - number) || number != expectedBlock_ || frame_[130] != sum) {
        record([&] { ++badFrames_; });
        reply(std::string(1, static_cast<char>(kNak)));
        return;
    }
    const int k = blockIndex_;
    // The trailing byte for block k goes out in the same write as the answer.
    const auto answer = [&](uint8_t byte, int delayMs = 0) {
        std::string bytes(1, static_cast<char>(byte));
        if (k == script_.trailingAtBlock) bytes.push_back(static_cast<char>(script_.trailingByte));
        reply(std::move(bytes), delayMs);
    };
    if (k == script_.silentAtBlock) return;
    if (k == script_.nakAtBlock) return answer(kNak);
    if (k == script_.garbageAtBlock) return answer(script_.garbageByte);
    record([&] { accepted_.emplace_back(data, data + 128); });
    ++expectedBlock_;
    answer(kAck, k == script_.lateAtBlock ? script_.lateReplyMs : 0);
}

// Delayed replies wait in pending_ and go out from the reader's poll loop,
// so the pump keeps listening meanwhile.
void SimPump::reply(std::string bytes, int delayMs) {
    if (delayMs <= 0) return send(bytes);
    pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(bytes)});
}

void SimPump::sendDueReplies() {
    const auto now = std::chrono::steady_clock::now();
    // Keeps due replies in the order they were queued, sends them, then removes only those.
    auto due = std::stable_partition(pending_.begin(), pending_.end(), [&](const Reply& r) { return r.due <= now; });
    for (auto it = pending_.begin(); it != due; ++it) send(it->bytes);
    pending_.erase(pending_.begin(), due);
}

int SimPump::pollTimeoutMs() const {
    if (pending_.empty()) return -1;
    auto first = std::min_element(pending_.begin(), pending_.end(),
                                  [](const Reply& a, const Reply& b) { return a.due < b.due; });
    // Rounding up keeps poll from waking just before the due time and spinning. With nothing
    // pending, -1 waits until a byte or the wake signal arrives.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->due - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

void SimPump::closeDevice() {
    {
        std::lock_guard lock(fdMutex_);
        closeFd(master_);
        closeFd(slave_);
    }
    // The empty change still bumps the version, so waitFor predicates are tested again after the
    // device closes.
    record([] {});
}

}  // namespace sim
