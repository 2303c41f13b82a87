// The work of the real-rate benchmark: devices that hand their bytes over as a UART's driver
// would, at the line's rate in pieces, and clients that either stream at the same rate or poll
// like a Modbus master. Every byte is checked where it comes out; the pacing is checked too.
#pragma once

#include "benchkit.h"

#include <sys/epoll.h>

namespace bench::rate {

// When the bytes of one transfer are due: `piece` bytes at a time, each handed over when its last
// byte would have come in at `bytesPerSecond`, the last (maybe shorter) piece when the transfer
// ends.
struct Schedule {
    Clock::time_point start;
    double bytesPerSecond = 0;
    size_t piece = 1;
    uint64_t total = 0;

    uint64_t DueBy(Clock::time_point t) const {
        const double bytes = std::chrono::duration<double>(t - start).count() * bytesPerSecond;
        if (bytes >= double(total))
            return total;
        return bytes <= 0 ? 0 : uint64_t(bytes / double(piece)) * piece;
    }
    // When the piece holding byte `at` (counted from 0) is due.
    Clock::time_point DueTime(uint64_t at) const {
        const uint64_t end = std::min(total, (at / piece + 1) * piece);
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(double(end) / bytesPerSecond));
    }
    double Seconds() const { return double(total) / bytesPerSecond; }
};

// Long byte patterns that streams read from offsets of their own, so that bytes lost, repeated
// or carried to another bridge show as a mismatch.
class Patterns {
public:
    static constexpr size_t Size = 1000003; // a prime: no stream lines up with another
    Patterns() : fromLine_(Pattern(Size, 1, true)), fromClient_(Pattern(Size, 2, false)) {}
    // The line never sends NUL: a bridge may be told to discard it, as a UART driver can.
    const std::vector<char> &FromLine() const { return fromLine_; }
    const std::vector<char> &FromClient() const { return fromClient_; }

    static void Copy(const std::vector<char> &pattern, uint64_t at, char *to, size_t size) {
        for (size_t done = 0; done < size;) {
            const size_t from = size_t((at + done) % Size);
            const size_t n = std::min(size - done, Size - from);
            std::memcpy(to + done, pattern.data() + from, n);
            done += n;
        }
    }
    static bool Matches(const std::vector<char> &pattern, uint64_t at, const char *data,
                        size_t size) {
        for (size_t done = 0; done < size;) {
            const size_t from = size_t((at + done) % Size);
            const size_t n = std::min(size - done, Size - from);
            if (std::memcmp(data + done, pattern.data() + from, n) != 0)
                return false;
            done += n;
        }
        return true;
    }

private:
    std::vector<char> fromLine_, fromClient_;
};

// The bridge under test as the work sees it: the line's master side and the client's socket.
struct Endpoints {
    int device = -1;
    int client = -1;
};

enum class Load { Streaming, Polling };

struct Outcome {
    bool ok = false;
    std::string failure;
    double rateHeld = NAN;       // the worst stream's achieved rate over the asked one
    double worstLateMs = 0;      // the latest any piece was handed over, after its due time
    std::vector<double> tripsUs; // polls' round trips, client to client
};

struct Plan {
    Load load = Load::Streaming;
    double bytesPerSecond = 0;
    size_t piece = 16;
    double warmupSeconds = 1, seconds = 10;
    // Called when the measured window opens and when it closes.
    std::function<void()> windowOpens, windowCloses;
};

constexpr size_t RequestBytes = 8, AnswerBytes = 25;
constexpr auto AnswerDelay = std::chrono::milliseconds(2);
constexpr double PollTimeoutSeconds = 1, DrainSeconds = 5;

// One direction of a streaming bridge: paced writes into `in`, checked reads from `out`.
struct Stream {
    int in = -1, out = -1;
    const std::vector<char> *pattern = nullptr;
    uint64_t offset = 0;
    Schedule schedule;
    uint64_t written = 0, received = 0;
    Clock::time_point retryAt{}, lastWrite{}, lastArrival{};
    std::string name;
};

// One polled bridge: the client asks, the device answers after a pause, paced like a line.
struct Poller {
    Endpoints ends;
    int index = 0;
    uint64_t asked = 0;                // requests sent by the client
    Clock::time_point askedAt{};
    size_t answerGot = 0;
    bool waiting = false;
    size_t requestGot = 0;             // of the current request, at the device
    char request[RequestBytes] = {};
    Schedule answer;                   // the device's answer in progress, when total > 0
    uint64_t answerWritten = 0;
};

// What one request and its answer hold, from the bridge's number and the poll's.
inline uint64_t RequestAt(int bridge, uint64_t poll) { return uint64_t(bridge) * 7919 + poll * 8; }
inline uint64_t AnswerAt(int bridge, uint64_t poll) { return uint64_t(bridge) * 104729 + poll * 25; }

class Work {
public:
    Work(const Patterns &patterns, std::vector<Endpoints> ends, Plan plan)
        : patterns_(patterns), ends_(std::move(ends)), plan_(std::move(plan)) {}

    Outcome Run() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < ends_.size(); ++i) {
            Watch(ends_[i].device, 2 * i);
            Watch(ends_[i].client, 2 * i + 1);
        }
        start_ = Clock::now();
        windowStart_ = start_ + Seconds(plan_.warmupSeconds);
        end_ = windowStart_ + Seconds(plan_.seconds);
        plan_.load == Load::Streaming ? SetUpStreams() : SetUpPollers();
        Loop();
        ::close(epoll_);
        if (outcome_.failure.empty() && plan_.load == Load::Streaming)
            CheckPace();
        outcome_.ok = outcome_.failure.empty();
        return outcome_;
    }

private:
    static Clock::duration Seconds(double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }
    void Watch(int fd, size_t tag) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = tag;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    bool Fail(const std::string &why) {
        if (outcome_.failure.empty())
            outcome_.failure = why;
        return false;
    }
    // Phases spread over one piece's time: independent UARTs do not hand over in step.
    Clock::time_point Phase(size_t i, size_t of) const {
        const double piece = double(plan_.piece) / plan_.bytesPerSecond;
        return start_ + Seconds(piece * double(i) / double(std::max<size_t>(of, 1)));
    }

    void SetUpStreams() {
        const double seconds = plan_.warmupSeconds + plan_.seconds;
        const uint64_t total = uint64_t(seconds * plan_.bytesPerSecond) / plan_.piece * plan_.piece;
        for (size_t i = 0; i < ends_.size(); ++i) {
            const Schedule s{Phase(i, 2 * ends_.size()), plan_.bytesPerSecond, plan_.piece, total};
            const Schedule back{Phase(ends_.size() + i, 2 * ends_.size()), plan_.bytesPerSecond,
                                plan_.piece, total};
            const std::string bridge = "bridge " + std::to_string(i);
            streams_.push_back({ends_[i].device, ends_[i].client, &patterns_.FromLine(),
                                uint64_t(i) * 15485863, s, 0, 0, {}, {}, {},
                                bridge + ", line to client"});
            streams_.push_back({ends_[i].client, ends_[i].device, &patterns_.FromClient(),
                                uint64_t(i) * 32452843, back, 0, 0, {}, {}, {},
                                bridge + ", client to line"});
        }
    }
    void SetUpPollers() {
        for (size_t i = 0; i < ends_.size(); ++i) {
            Poller p;
            p.ends = ends_[i];
            p.index = int(i);
            p.askedAt = Phase(i, ends_.size()); // the first request's time
            pollers_.push_back(p);
        }
    }

    // Writes what is due on a stream; returns when the next piece is due.
    Clock::time_point Pump(Stream &s, Clock::time_point now) {
        const uint64_t due = s.schedule.DueBy(now);
        if (due > s.written && now >= s.retryAt) {
            Late(now - s.schedule.DueTime(s.written));
            char piece[1 << 16];
            const size_t size = size_t(std::min<uint64_t>(due - s.written, sizeof piece));
            Patterns::Copy(*s.pattern, s.offset + s.written, piece, size);
            const ssize_t put = ::write(s.in, piece, size);
            if (put > 0) {
                s.written += uint64_t(put);
                s.lastWrite = now;
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                Fail(s.name + ": write failed (" + std::strerror(errno) + ")");
            }
            // The bridge takes no more for now: try again a little later.
            if (s.written < due)
                s.retryAt = now + std::chrono::microseconds(500);
        }
        if (s.written == s.schedule.total)
            return Clock::time_point::max();
        return s.written < due ? s.retryAt : s.schedule.DueTime(s.written);
    }
    void Late(Clock::duration late) {
        outcome_.worstLateMs =
            std::max(outcome_.worstLateMs, std::chrono::duration<double, std::milli>(late).count());
    }

    // Reads what a descriptor holds and checks it against what was sent.
    void Take(size_t tag, Clock::time_point now) {
        char buffer[1 << 16];
        const size_t bridge = tag / 2;
        const int fd = tag % 2 ? ends_[bridge].client : ends_[bridge].device;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EINTR && errno != EIO))
                Fail("bridge " + std::to_string(bridge) + ": " +
                     (tag % 2 ? "the client's connection ended" : "the line was closed"));
            return;
        }
        if (plan_.load == Load::Streaming) {
            Stream &s = streams_[2 * bridge + (tag % 2 ? 0 : 1)];
            if (s.received + uint64_t(got) > s.written ||
                !Patterns::Matches(*s.pattern, s.offset + s.received, buffer, size_t(got)))
                Fail(s.name + ": bytes after byte " + std::to_string(s.received) +
                     " differ from what was sent");
            s.received += uint64_t(got);
            s.lastArrival = now;
        } else if (tag % 2) {
            Answered(pollers_[bridge], buffer, size_t(got), now);
        } else {
            Asked(pollers_[bridge], buffer, size_t(got), now);
        }
    }

    // The device's side of a poll: a whole request starts the answer's schedule.
    void Asked(Poller &p, const char *data, size_t size, Clock::time_point now) {
        if (p.asked == 0) {
            Fail("bridge " + std::to_string(p.index) + ": bytes reached the line unasked");
            return;
        }
        const uint64_t poll = p.asked - 1;
        if (p.answer.total > 0 || p.requestGot + size > RequestBytes ||
            !Patterns::Matches(patterns_.FromClient(), RequestAt(p.index, poll) + p.requestGot,
                               data, size)) {
            Fail("bridge " + std::to_string(p.index) + ": request " + std::to_string(poll) +
                 " reached the line changed");
            return;
        }
        if ((p.requestGot += size) == RequestBytes) {
            p.answer = {now + AnswerDelay, plan_.bytesPerSecond, plan_.piece, AnswerBytes};
            p.answerWritten = 0;
        }
    }
    // The client's side: a whole answer ends the round trip.
    void Answered(Poller &p, const char *data, size_t size, Clock::time_point now) {
        const uint64_t poll = p.asked - 1;
        if (!p.waiting) {
            Fail("bridge " + std::to_string(p.index) + ": bytes reached the client unasked");
            return;
        }
        if ( p.answerGot + size > p.answerWritten ||
            !Patterns::Matches(patterns_.FromLine(), AnswerAt(p.index, poll) + p.answerGot, data,
                               size)) {
            Fail("bridge " + std::to_string(p.index) + ": the answer to poll " +
                 std::to_string(poll) + " reached the client changed");
            return;
        }
        if ((p.answerGot += size) < AnswerBytes)
            return;
        p.waiting = false;
        if (p.askedAt >= windowStart_ && now <= end_)
            outcome_.tripsUs.push_back(std::chrono::duration<double, std::micro>(now - p.askedAt).count());
        p.askedAt = now; // the next poll follows the answer
    }
    // Sends a due request, writes a due answer; returns when the poller next needs time.
    Clock::time_point Step(Poller &p, Clock::time_point now) {
        if (!p.waiting && now >= p.askedAt && now < end_) {
            char request[RequestBytes];
            Patterns::Copy(patterns_.FromClient(), RequestAt(p.index, p.asked), request,
                           RequestBytes);
            if (::write(p.ends.client, request, RequestBytes) != ssize_t(RequestBytes))
                Fail("bridge " + std::to_string(p.index) + ": the client could not send");
            p.askedAt = now;
            ++p.asked;
            p.waiting = true;
            p.answerGot = p.requestGot = 0;
            p.answer.total = 0;
        }
        if (p.waiting && SecondsSinceAt(p.askedAt, now) > PollTimeoutSeconds)
            Fail("bridge " + std::to_string(p.index) + ": no answer to poll " +
                 std::to_string(p.asked - 1) + " within a second (" +
                 std::to_string(p.answerGot) + " of " + std::to_string(AnswerBytes) + " bytes)");
        Clock::time_point next = p.waiting    ? p.askedAt + Seconds(PollTimeoutSeconds)
                                 : now < end_ ? std::max(p.askedAt, now)
                                              : Clock::time_point::max();
        if (p.answer.total > 0 && p.answerWritten < p.answer.total) {
            const uint64_t due = p.answer.DueBy(now);
            if (due > p.answerWritten) {
                Late(now - p.answer.DueTime(p.answerWritten));
                char answer[AnswerBytes];
                const size_t size = size_t(due - p.answerWritten);
                Patterns::Copy(patterns_.FromLine(), AnswerAt(p.index, p.asked - 1) + p.answerWritten,
                               answer, size);
                if (::write(p.ends.device, answer, size) != ssize_t(size))
                    Fail("bridge " + std::to_string(p.index) + ": the line took no answer");
                p.answerWritten = due;
            }
            if (p.answerWritten < p.answer.total)
                next = std::min(next, p.answer.DueTime(p.answerWritten));
        }
        return next;
    }
    static double SecondsSinceAt(Clock::time_point from, Clock::time_point now) {
        return std::chrono::duration<double>(now - from).count();
    }

    bool Finished(Clock::time_point now) {
        if (plan_.load == Load::Polling)
            return now >= end_ && std::none_of(pollers_.begin(), pollers_.end(),
                                               [](const Poller &p) { return p.waiting; });
        const bool all = std::all_of(streams_.begin(), streams_.end(), [](const Stream &s) {
            return s.received == s.schedule.total;
        });
        if (!all && now > end_ + Seconds(DrainSeconds)) {
            for (const Stream &s : streams_)
                if (s.received < s.schedule.total)
                    return !Fail(s.name + ": " + std::to_string(s.received) + " of " +
                                 std::to_string(s.schedule.total) + " bytes arrived (" +
                                 std::to_string(s.written) + " written)");
        }
        return all;
    }

    void Loop() {
        bool windowOpen = false, windowClosed = false;
        epoll_event events[64];
        while (outcome_.failure.empty()) {
            Clock::time_point now = Clock::now();
            if (!windowOpen && now >= windowStart_) {
                windowOpen = true;
                if (plan_.windowOpens)
                    plan_.windowOpens();
            }
            if (!windowClosed && now >= end_) {
                windowClosed = true;
                if (plan_.windowCloses)
                    plan_.windowCloses();
            }
            if (Finished(now))
                return;
            Clock::time_point next = now + std::chrono::milliseconds(100);
            for (Stream &s : streams_)
                next = std::min(next, Pump(s, now));
            for (Poller &p : pollers_)
                next = std::min(next, Step(p, now));
            if (!windowOpen)
                next = std::min(next, windowStart_);
            if (!windowClosed)
                next = std::min(next, end_);
            const auto wait = std::max(Clock::duration::zero(), next - Clock::now());
            const timespec timeout{time_t(wait / std::chrono::seconds(1)),
                                   long((wait % std::chrono::seconds(1)).count())};
            const int n = ::epoll_pwait2(epoll_, events, 64, &timeout, nullptr);
            now = Clock::now();
            for (int i = 0; i < n; ++i)
                Take(events[i].data.u64, now);
        }
    }

    // Each stream must have been handed over, and have come out, at the asked rate within 2 %.
    void CheckPace() {
        outcome_.rateHeld = 1;
        for (const Stream &s : streams_) {
            const double asked = s.schedule.Seconds();
            const double sent = SecondsSinceAt(s.schedule.start, s.lastWrite);
            const double delivered = SecondsSinceAt(s.schedule.start, s.lastArrival);
            outcome_.rateHeld = std::min({outcome_.rateHeld, asked / sent, asked / delivered});
            if (asked / sent < 0.98)
                Fail(s.name + ": handed over at " + Format("%.1f", 100 * asked / sent) +
                     " % of the asked rate");
            else if (asked / delivered < 0.98)
                Fail(s.name + ": delivered at " + Format("%.1f", 100 * asked / delivered) +
                     " % of the asked rate");
        }
    }

    const Patterns &patterns_;
    std::vector<Endpoints> ends_;
    Plan plan_;
    int epoll_ = -1;
    Clock::time_point start_, windowStart_, end_;
    std::vector<Stream> streams_;
    std::vector<Poller> pollers_;
    Outcome outcome_;
};

} // namespace bench::rate
