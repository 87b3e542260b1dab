// The recorder's channels: the writer's inbox of microphone and system-audio chunks (bounded per
// side, never waited on by capture callbacks, taken by the writer in batches) and the stop channel
// of a capture thread. The microphone side closes when its last sender handle is gone; both sides
// close for senders when the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "../time.h"
#include "dsp.h"

namespace quorvel::audio::recorder {

class ChunkInbox {
 public:
  static constexpr size_t kCapacity = 256;
  // The writer takes what has gathered this often, instead of waking for every capture buffer;
  // an end-of-stream marker, a closed microphone side or a filling channel wake it at once.
  static constexpr std::chrono::milliseconds kGather{500};
  enum class Offer { Sent, Full, Closed };

  Offer offer_mic(SampleChunk c);
  // Sends `c` and leaves in it a used buffer of the writer's (empty when none is spare), so a
  // capture callback refills old memory instead of allocating. On failure `c` is left as it was.
  Offer offer_mic_reusing(SampleChunk& c);
  // The end-of-stream marker: waits while the channel is full; false when it is closed.
  bool send_mic_end();
  // The marker offered without waiting (dropped when full or closed).
  Offer offer_mic_end();
  Offer offer_sys(SampleChunk c);
  Offer offer_sys_reusing(SampleChunk& c);
  // A new system-audio stream begins: its chunks follow.
  Offer offer_sys_start();

  struct Msg {
    enum Kind { Mic, MicEnd, Sys, SysStart } kind;
    SampleChunk chunk;
  };
  using Batch = std::deque<Msg>;
  // Waits until messages have gathered and moves all of them into `out` (replacing its content)
  // in the order they arrived; the chunks `out` held become the senders' spare buffers. Once the microphone side has
  // closed, the batch ends with MicEnd. True when microphone chunks found no room after the last
  // one in `out`: the audio that follows it has a gap.
  bool recv(Batch& out);

  // The writer is gone: later offers fail and queued chunks are dropped.
  void close_receiver();
  // The system side's receiver is gone (the source did not start).
  void drop_sys_receiver();
  // True for the first chunk of a side that found the writer gone, false for every later one: a
  // writer that ended is reported to the recording's owner, which stops the capture, so the drops
  // in between are logged once, not once per buffer.
  bool first_drop_after_close(bool system_side);
  size_t mic_queued() const;
  size_t sys_queued() const;

 private:
  friend class MicSender;
  friend class SysSender;
  // Under the lock: a reason to wake the writer before its period ends. True when it is news.
  bool hurry();
  Offer put(Msg::Kind kind, SampleChunk& c, bool reuse);
  // About one batch of both sides: more would only hold memory.
  static constexpr size_t kSpares = 64;
  mutable std::mutex m_;
  std::condition_variable readable_, writable_;
  Batch queue_;
  std::vector<SampleChunk> spares_;
  size_t mic_ = 0, sys_ = 0;  // queued messages of each side
  bool hurry_ = false;
  int mic_senders_ = 0;
  bool receiver_gone_ = false, sys_receiver_gone_ = false;
  bool mic_drop_noted_ = false, sys_drop_noted_ = false;
  bool mic_dropped_ = false;  // since the last batch
};

// A copyable sending handle of one side; the side closes with its last handle.
class MicSender {
 public:
  explicit MicSender(std::shared_ptr<ChunkInbox> in);
  MicSender(const MicSender& o) : MicSender(o.in_) {}
  MicSender& operator=(const MicSender&) = delete;
  ~MicSender();
  ChunkInbox& inbox() const { return *in_; }

 private:
  std::shared_ptr<ChunkInbox> in_;
};

class SysSender {
 public:
  explicit SysSender(std::shared_ptr<ChunkInbox> in);
  SysSender(const SysSender& o) : SysSender(o.in_) {}
  SysSender& operator=(const SysSender&) = delete;
  ~SysSender();
  ChunkInbox& inbox() const { return *in_; }

 private:
  std::shared_ptr<ChunkInbox> in_;
};

// Stop channel of a capture thread: no data; closes when every sender handle is gone. A poke wakes
// the thread without stopping it (something it watches changed); a stop wins over a poke.
class StopChannel {
 public:
  enum class Wake { Stop, Closed, Poked };
  Wake wait();
  // As wait(), but only until `deadline` on `clock`: none when it passed first.
  std::optional<Wake> wait_until(const timeutil::Clock& clock, timeutil::SteadyTime deadline);
  void poke();

 private:
  friend class StopSender;
  bool woken() const { return stopped_ || senders_ == 0 || poked_; }
  Wake take();
  std::mutex m_;
  std::condition_variable_any cv_;
  bool stopped_ = false, poked_ = false;
  int senders_ = 0;
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannel> c);
  StopSender(const StopSender& o) : StopSender(o.c_) {}
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();
  void send();

 private:
  std::shared_ptr<StopChannel> c_;
};

}  // namespace quorvel::audio::recorder
