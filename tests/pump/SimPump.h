#pragma once
// A simulated dosing pump on a pseudo-terminal: its firmware answers text
// commands, its boot loader takes 132-byte block frames. The program under
// test opens devicePath(); everything it sends is recorded with the time of
// arrival, and a Script makes the pump misbehave on purpose.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim {

struct Script {
    // The firmware answers "#100\r" with "Resetting...\r\n" and starts the
    // boot loader; when false it ignores the command and keeps running.
    bool answerReset = true;
    // Start in the boot loader instead of the firmware (rescue mode).
    bool bootLoaderRunning = false;
    // The boot loader answers the first wake-up byte 0x7B after each of its
    // starts with NAK 0x15, preceded by beforeNak, after nakDelayMs. Without
    // sendNak the answer is beforeNak alone.
    bool answerWakeUp = true;
    std::string beforeNak{};
    bool sendNak = true;
    int nakDelayMs = 0;
    // Per block, by 1-based index k counted from the first frame after the
    // boot loader started (0: no block). They change the answer to a frame
    // that passed its checks; a frame that failed them is always answered NAK.
    int nakAtBlock = 0;      // NAK instead of ACK
    int silentAtBlock = 0;   // no answer
    int lateAtBlock = 0;     // ACK lateReplyMs after the frame
    int lateReplyMs = 0;
    int garbageAtBlock = 0;  // garbageByte instead of ACK
    uint8_t garbageByte = 0x80;
    int vanishAtBlock = 0;   // the device disappears when this block's SOH arrives
    // strayByte as soon as this block's SOH arrives, on top of the block's
    // own answer: it waits in the program's queue while the block is written.
    int strayAtBlock = 0;
    uint8_t strayByte = 0x06;
    // trailingByte right behind this block's own answer, in the same write.
    int trailingAtBlock = 0;
    uint8_t trailingByte = 0x15;
};

struct Event {
    std::chrono::steady_clock::time_point time;
    uint8_t byte;
};

class SimPump {
public:
    // Opens the pseudo-terminal and starts listening; throws
    // std::system_error when the system refuses.
    explicit SimPump(Script script = {});
    // Stops listening and closes what is still open.
    ~SimPump();
    SimPump(const SimPump&) = delete;
    SimPump& operator=(const SimPump&) = delete;

    // The terminal the program opens. Stays the same after vanish().
    std::string devicePath() const { return path_; }

    // Every byte received from the program, in order, with its arrival time.
    std::vector<Event> received() const;
    std::vector<uint8_t> receivedBytes() const;
    // Text commands recognised, each as received ("#150\r"), in either mode.
    std::vector<std::string> commands() const;
    // The 128 data bytes of every frame answered with ACK, in order.
    std::vector<std::vector<uint8_t>> acceptedBlocks() const;
    // Frames with a wrong complement, sum or block number.
    int badFrames() const;
    bool eotSeen() const;

    // Waits until pred() holds, testing it again after every change of the
    // records; false when the timeout ends first. pred may call the
    // accessors above.
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
    // Sends bytes toward the program; nothing once the device has vanished.
    void send(std::string_view bytes);
    // Closes both ends of the terminal: the program's writes and reads fail
    // from now on. Call from the thread that owns the pump.
    void vanish();

private:
    struct Reply {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
    };
    enum class Mode { Firmware, BootLoader };

    bool openDevice();
    void run();
    void handle(uint8_t byte);
    void handleCommandByte(uint8_t byte);
    void handleBootLoaderByte(uint8_t byte);
    void startBootLoader();
    void startFrame();
    void finishFrame();
    void reply(std::string bytes, int delayMs = 0);
    void sendDueReplies();
    int pollTimeoutMs() const;
    void closeDevice();
    template <class Change>
    void record(Change change);

    const Script script_;
    std::string path_;

    // Descriptors; written to under fdMutex_, closed under it too.
    mutable std::mutex fdMutex_;
    int master_ = -1;
    int slave_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread reader_;

    // Parser state: touched by the reader thread only.
    Mode mode_;
    std::string command_;
    std::vector<uint8_t> frame_;
    bool inFrame_ = false;
    bool wakeUpAnswered_ = false;
    int blockIndex_ = 0;
    uint8_t expectedBlock_ = 1;
    std::vector<Reply> pending_;

    // Records, guarded by mutex_; every change bumps version_.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t version_ = 0;
    std::vector<Event> received_;
    std::vector<std::string> commands_;
    std::vector<std::vector<uint8_t>> accepted_;
    int badFrames_ = 0;
    bool eotSeen_ = false;
};

}  // namespace sim
