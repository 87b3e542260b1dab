// PulseAudio implementation of the audio layer over libpulse's threaded main loop. Each query opens
// a connection with a main loop of its own, whose thread runs the callbacks; the devices it finds
// keep it, so the first stream built on one of them captures over it instead of connecting again.
// Every wait is bounded, so a caller always gets an answer, and a missing daemon is never spawned.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "host.h"

namespace quorvel::audio {
namespace {

constexpr auto kWait = std::chrono::seconds(5);

// A flag set from the main loop's thread and awaited, with a deadline, from another one.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void signal() {
    std::lock_guard lk(m);
    done = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kWait, [&] { return done; });
  }
  void reset() {
    std::lock_guard lk(m);
    done = false;
  }
};

std::string pa_text(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

class Loop {
 public:
  ~Loop() { close(); }

  static LayerResult<std::unique_ptr<Loop>> connect() {
    auto l = std::unique_ptr<Loop>(new Loop());
    l->ml_ = pa_threaded_mainloop_new();
    if (!l->ml_) return tl::unexpected(std::string("cannot create the PulseAudio main loop"));
    pa_threaded_mainloop_set_name(l->ml_, "pa-capture");
    l->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(l->ml_), "Quorvel");
    if (!l->ctx_) return tl::unexpected(std::string("cannot create the PulseAudio context"));
    pa_context_set_state_callback(l->ctx_, &Loop::on_state, l.get());
    if (pa_threaded_mainloop_start(l->ml_) < 0)
      return tl::unexpected(std::string("cannot start the PulseAudio main loop"));
    l->started_ = true;
    pa_threaded_mainloop_lock(l->ml_);
    int rc = pa_context_connect(l->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_unlock(l->ml_);
    if (rc < 0) return tl::unexpected("connect to PulseAudio: " + pa_text(l->ctx_));
    if (!l->ready_.wait()) return tl::unexpected(std::string("connect to PulseAudio: timed out"));
    pa_threaded_mainloop_lock(l->ml_);
    pa_context_state_t st = pa_context_get_state(l->ctx_);
    std::string err = st == PA_CONTEXT_READY ? "" : "connect to PulseAudio: " + pa_text(l->ctx_);
    pa_threaded_mainloop_unlock(l->ml_);
    if (!err.empty()) return tl::unexpected(err);
    return l;
  }

  pa_context* ctx() const { return ctx_; }
  // The first caller gets the connection for a stream of its own, if it is still up.
  bool claim() {
    if (claimed_.exchange(true)) return false;
    lock();
    const bool up = pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    unlock();
    return up;
  }
  void lock() { pa_threaded_mainloop_lock(ml_); }
  void unlock() { pa_threaded_mainloop_unlock(ml_); }

  // Runs an operation started by `start` (with the lock held) and waits for its callback.
  template <class Start>
  bool run(Waiter& w, Start start) {
    w.reset();
    lock();
    pa_operation* op = start();
    unlock();
    if (!op) return false;
    bool ok = w.wait();
    lock();
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    unlock();
    return ok;
  }

  // Called once the connection is lost after it was ready.
  std::function<void(const std::string&)> on_lost;

 private:
  Loop() = default;
  static void on_state(pa_context* c, void* self) {
    auto* l = static_cast<Loop*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        l->was_ready_ = true;
        l->ready_.signal();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        l->ready_.signal();
        if (l->was_ready_ && l->on_lost) l->on_lost("PulseAudio connection lost: " + pa_text(c));
        break;
      default: break;
    }
  }
  void close() {
    if (ml_ && started_) {
      pa_threaded_mainloop_lock(ml_);
      on_lost = nullptr;
      if (ctx_) {
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
      }
      pa_threaded_mainloop_unlock(ml_);
      pa_threaded_mainloop_stop(ml_);
    }
    if (ctx_) pa_context_unref(ctx_);
    if (ml_) pa_threaded_mainloop_free(ml_);
    ctx_ = nullptr;
    ml_ = nullptr;
  }
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  bool was_ready_ = false;
  std::atomic<bool> claimed_{false};
  Waiter ready_;
};

struct SourceInfo {
  std::string pa_name;
  std::string description;
  pa_sample_spec spec{};
  bool monitor = false;
};

StreamConfig config_of(const pa_sample_spec& s) {
  StreamConfig c;
  c.channels = s.channels;
  c.sample_rate = s.rate;
  // Other formats are captured as float: the server converts them.
  c.format = s.format == PA_SAMPLE_S16LE ? SampleFormat::I16 : SampleFormat::F32;
  return c;
}

class PulseDevice : public Device {
 public:
  PulseDevice(std::shared_ptr<Loop> found_on, std::string pa_source, std::string description, pa_sample_spec spec,
              bool output)
      : loop_(std::move(found_on)),
        source_(std::move(pa_source)),
        description_(std::move(description)),
        spec_(spec),
        output_(output) {}
  LayerResult<std::string> name() const override { return description_; }
  LayerResult<StreamConfig> default_input_config() const override {
    if (output_) return tl::unexpected(std::string("not an input device"));
    return config_of(spec_);
  }
  LayerResult<StreamConfig> default_output_config() const override {
    if (!output_) return tl::unexpected(std::string("not an output device"));
    return config_of(spec_);
  }
  std::string id() const override { return source_; }
  // The source a capture opens: the device itself, or the monitor of an output.
  const std::string& source() const { return source_; }
  // The connection the device was found on, for one stream; null once taken or when lost.
  std::shared_ptr<Loop> take_connection() const { return loop_->claim() ? loop_ : nullptr; }

 private:
  std::shared_ptr<Loop> loop_;
  std::string source_, description_;
  pa_sample_spec spec_;
  bool output_;
};

struct ServerInfo {
  std::string default_sink, default_source;
};

LayerResult<ServerInfo> server_info(Loop& l) {
  struct Ctx {
    Waiter w;
    ServerInfo info;
  } c;
  bool ok = l.run(c.w, [&] {
    return pa_context_get_server_info(
        l.ctx(),
        [](pa_context*, const pa_server_info* i, void* p) {
          auto* c = static_cast<Ctx*>(p);
          if (i) {
            c->info.default_sink = i->default_sink_name ? i->default_sink_name : "";
            c->info.default_source = i->default_source_name ? i->default_source_name : "";
          }
          c->w.signal();
        },
        &c);
  });
  if (!ok) return tl::unexpected("server info: " + pa_text(l.ctx()));
  return c.info;
}

struct ListCtx {
  Waiter w;
  std::vector<SourceInfo> items;
  bool failed = false;
};

void on_source(pa_context*, const pa_source_info* i, int eol, void* p) {
  auto* c = static_cast<ListCtx*>(p);
  if (eol < 0) c->failed = true;
  if (eol != 0) return c->w.signal();
  c->items.push_back({i->name ? i->name : "", i->description ? i->description : (i->name ? i->name : ""),
                      i->sample_spec, i->monitor_of_sink != PA_INVALID_INDEX});
}

LayerResult<std::vector<SourceInfo>> sources(Loop& l, const std::string* only) {
  ListCtx c;
  bool ok = l.run(c.w, [&] {
    return only ? pa_context_get_source_info_by_name(l.ctx(), only->c_str(), &on_source, &c)
                : pa_context_get_source_info_list(l.ctx(), &on_source, &c);
  });
  if (!ok) return tl::unexpected("source info: " + pa_text(l.ctx()));
  if (c.failed && !only) return tl::unexpected("source info: " + pa_text(l.ctx()));
  return std::move(c.items);
}

class PulseStream : public Stream {
 public:
  ~PulseStream() override {
    if (!loop_) return;
    loop_->lock();
    loop_->on_lost = nullptr;
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    loop_->unlock();
    loop_.reset();  // stops the loop thread unless a device still holds it; our callbacks are gone
  }

  static LayerResult<std::unique_ptr<Stream>> open(const PulseDevice& dev, const StreamConfig& cfg, DataCallback data,
                                                   ErrorCallback error) {
    pa_sample_spec spec{};
    if (cfg.format == SampleFormat::I16 && std::holds_alternative<DataCallbackI16>(data)) spec.format = PA_SAMPLE_S16LE;
    else if (cfg.format == SampleFormat::F32 && std::holds_alternative<DataCallbackF32>(data))
      spec.format = PA_SAMPLE_FLOAT32LE;
    else return tl::unexpected(std::string("unsupported stream format: ") + format_name(cfg.format));
    spec.rate = cfg.sample_rate;
    spec.channels = static_cast<uint8_t>(cfg.channels);
    if (!pa_sample_spec_valid(&spec)) return tl::unexpected(std::string("invalid sample specification"));

    auto s = std::unique_ptr<PulseStream>(new PulseStream());
    s->data_ = std::move(data);
    s->error_ = std::move(error);
    s->frame_bytes_ = pa_frame_size(&spec);
    s->sample_bytes_ = pa_sample_size(&spec);
    s->fragment_bytes_ = pa_usec_to_bytes(kCaptureFragmentMs * 1000, &spec);
    s->loop_ = dev.take_connection();
    if (!s->loop_) {
      auto l = Loop::connect();
      if (!l) return tl::unexpected(l.error());
      s->loop_ = std::move(*l);
    }
    PulseStream* self = s.get();

    s->loop_->lock();
    s->loop_->on_lost = [self](const std::string& e) { self->report(StreamFault::Ended, e); };
    s->stream_ = pa_stream_new(s->loop_->ctx(), "Quorvel capture", &spec, nullptr);
    if (!s->stream_) {
      std::string e = "pa_stream_new: " + pa_text(s->loop_->ctx());
      s->loop_->unlock();
      return tl::unexpected(e);
    }
    pa_stream_set_state_callback(s->stream_, &PulseStream::on_state, self);
    pa_stream_set_read_callback(s->stream_, &PulseStream::on_read, self);
    pa_stream_set_overflow_callback(s->stream_, &PulseStream::on_overflow, self);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(s->fragment_bytes_);
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    int rc = pa_stream_connect_record(s->stream_, dev.source().c_str(), &attr, flags);
    std::string err = rc < 0 ? "connect record: " + pa_text(s->loop_->ctx()) : "";
    s->loop_->unlock();
    if (!err.empty()) return tl::unexpected(err);
    if (!s->ready_.wait()) return tl::unexpected(std::string("connect record: timed out"));
    s->loop_->lock();
    bool ready = pa_stream_get_state(s->stream_) == PA_STREAM_READY;
    err = ready ? "" : "connect record: " + pa_text(s->loop_->ctx());
    s->loop_->unlock();
    if (!ready) return tl::unexpected(err);
    return std::unique_ptr<Stream>(std::move(s));
  }

  LayerResult<void> play() override {
    struct Ctx {
      Waiter w;
      int ok = 0;
    } c;
    bool done = loop_->run(c.w, [&] {
      return pa_stream_cork(
          stream_, 0,
          [](pa_stream*, int success, void* p) {
            auto* c = static_cast<Ctx*>(p);
            c->ok = success;
            c->w.signal();
          },
          &c);
    });
    if (!done) return tl::unexpected("uncork: " + pa_text(loop_->ctx()));
    if (!c.ok) return tl::unexpected("uncork: " + pa_text(loop_->ctx()));
    return {};
  }

 private:
  PulseStream() = default;

  void report(StreamFault f, const std::string& e) {
    if (error_) error_(f, e);
  }

  static void on_state(pa_stream* st, void* p) {
    auto* s = static_cast<PulseStream*>(p);
    switch (pa_stream_get_state(st)) {
      case PA_STREAM_READY:
        s->was_ready_ = true;
        s->ready_.signal();
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        s->ready_.signal();
        if (s->was_ready_) s->report(StreamFault::Ended, "stream ended: " + pa_text(pa_stream_get_context(st)));
        break;
      default: break;
    }
  }
  static void on_overflow(pa_stream*, void* p) {
    static_cast<PulseStream*>(p)->report(StreamFault::Glitch, "capture overflow");
  }

  // Hands whole frames to the data callback, at least a fragment at a time: a monitor whose output
  // plays at low latency gets blocks of a few milliseconds, and a callback for each would fill the
  // writer's inbox, which counts buffers, in well under a second. The common case, a fragment or
  // more waiting with nothing held back, goes straight from the server's memory block without a
  // copy; shorter blocks, or a frame split across two, are joined in `pending_`. `readable` is what
  // the queue holds; nothing joins it while this runs, so it is counted down here rather than asked
  // for again (each call into the library costs a system call).
  static void on_read(pa_stream* st, size_t readable, void* p) {
    auto* s = static_cast<PulseStream*>(p);
    while (readable > 0) {
      const void* bytes = nullptr;
      size_t n = 0;
      if (pa_stream_peek(st, &bytes, &n) < 0) {
        s->report(StreamFault::Glitch, "peek: " + pa_text(pa_stream_get_context(st)));
        return;
      }
      if (n == 0) break;
      auto* b = static_cast<const uint8_t*>(bytes);
      if (b && s->pending_.empty() && n == readable && n >= s->fragment_bytes_ &&
          reinterpret_cast<uintptr_t>(b) % s->sample_bytes_ == 0) {
        const size_t whole = n / s->frame_bytes_ * s->frame_bytes_;
        s->deliver(b, whole);
        s->pending_.assign(b + whole, b + n);
        pa_stream_drop(st);
        return;
      }
      if (b) s->pending_.insert(s->pending_.end(), b, b + n);  // a hole carries no data: skipped
      pa_stream_drop(st);
      readable -= n < readable ? n : readable;
    }
    if (s->pending_.size() < s->fragment_bytes_) return;
    const size_t whole = s->pending_.size() / s->frame_bytes_ * s->frame_bytes_;
    s->deliver(s->pending_.data(), whole);
    s->pending_.erase(s->pending_.begin(), s->pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  void deliver(const uint8_t* b, size_t bytes) {
    if (auto* f = std::get_if<DataCallbackF32>(&data_)) (*f)(reinterpret_cast<const float*>(b), bytes / sizeof(float));
    else if (auto* i = std::get_if<DataCallbackI16>(&data_))
      (*i)(reinterpret_cast<const int16_t*>(b), bytes / sizeof(int16_t));
  }

  std::shared_ptr<Loop> loop_;
  pa_stream* stream_ = nullptr;
  DataCallback data_;
  ErrorCallback error_;
  size_t frame_bytes_ = 1;
  size_t sample_bytes_ = 1;
  size_t fragment_bytes_ = 1;  // whole frames of kCaptureFragmentMs
  std::vector<uint8_t> pending_;
  bool was_ready_ = false;
  Waiter ready_;
};

// Sinks that come or go and changes of the server (its default sink among them), on a connection
// of its own. Other sink events (volume, idle and running) are left out: they come often.
class PulseOutputWatch : public OutputWatch {
 public:
  ~PulseOutputWatch() override {
    loop_->lock();
    pa_context_set_subscribe_callback(loop_->ctx(), nullptr, nullptr);
    loop_->on_lost = nullptr;
    loop_->unlock();
  }

  static LayerResult<std::unique_ptr<OutputWatch>> open(OutputsChanged changed) {
    auto l = Loop::connect();
    if (!l) return tl::unexpected(l.error());
    auto w = std::unique_ptr<PulseOutputWatch>(new PulseOutputWatch());
    w->loop_ = std::move(*l);
    w->changed_ = std::move(changed);
    PulseOutputWatch* self = w.get();
    struct Ctx {
      Waiter w;
      int ok = 0;
    } c;
    bool done = w->loop_->run(c.w, [&] {
      // A lost connection hears nothing more: the caller asks again and finds what is left.
      self->loop_->on_lost = [self](const std::string&) { self->changed_(); };
      pa_context_set_subscribe_callback(self->loop_->ctx(), &PulseOutputWatch::on_event, self);
      return pa_context_subscribe(
          self->loop_->ctx(),
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
          [](pa_context*, int success, void* p) {
            auto* c = static_cast<Ctx*>(p);
            c->ok = success;
            c->w.signal();
          },
          &c);
    });
    if (!done || !c.ok) return tl::unexpected("subscribe: " + pa_text(w->loop_->ctx()));
    return std::unique_ptr<OutputWatch>(std::move(w));
  }

 private:
  PulseOutputWatch() = default;
  static void on_event(pa_context*, pa_subscription_event_type_t t, uint32_t, void* p) {
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool sink_came_or_went = facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE;
    if (sink_came_or_went || facility == PA_SUBSCRIPTION_EVENT_SERVER) static_cast<PulseOutputWatch*>(p)->changed_();
  }
  std::shared_ptr<Loop> loop_;  // released last: its close stops the thread that calls back
  OutputsChanged changed_;
};

class PulseHost : public AudioHost {
 public:
  std::unique_ptr<Device> default_input_device() override {
    auto l = Loop::connect();
    if (!l) return nullptr;
    std::shared_ptr<Loop> loop = std::move(*l);
    auto info = server_info(*loop);
    if (!info || info->default_source.empty()) return nullptr;
    auto src = sources(*loop, &info->default_source);
    if (!src || src->empty() || src->front().monitor) return nullptr;  // a monitor is no microphone
    auto& s = src->front();
    return std::make_unique<PulseDevice>(loop, s.pa_name, s.description, s.spec, false);
  }

  std::unique_ptr<Device> default_output_device() override {
    auto l = Loop::connect();
    if (!l) return nullptr;
    std::shared_ptr<Loop> loop = std::move(*l);
    auto info = server_info(*loop);
    if (!info || info->default_sink.empty()) return nullptr;
    struct Ctx {
      Waiter w;
      std::optional<SourceInfo> sink;
    } c;
    bool ok = loop->run(c.w, [&] {
      return pa_context_get_sink_info_by_name(
          loop->ctx(), info->default_sink.c_str(),
          [](pa_context*, const pa_sink_info* i, int eol, void* p) {
            auto* c = static_cast<Ctx*>(p);
            if (eol != 0) return c->w.signal();
            c->sink = SourceInfo{i->monitor_source_name ? i->monitor_source_name : "",
                                 i->description ? i->description : i->name, i->sample_spec, false};
          },
          &c);
    });
    if (!ok || !c.sink || c.sink->pa_name.empty()) return nullptr;
    return std::make_unique<PulseDevice>(loop, c.sink->pa_name, c.sink->description, c.sink->spec, true);
  }

  LayerResult<std::vector<std::unique_ptr<Device>>> input_devices() override {
    auto l = Loop::connect();
    if (!l) return tl::unexpected(l.error());
    std::shared_ptr<Loop> loop = std::move(*l);
    auto src = sources(*loop, nullptr);
    if (!src) return tl::unexpected(src.error());
    std::vector<std::unique_ptr<Device>> out;
    for (auto& s : *src)
      if (!s.monitor) out.push_back(std::make_unique<PulseDevice>(loop, s.pa_name, s.description, s.spec, false));
    return out;
  }

  LayerResult<std::unique_ptr<Stream>> build_input_stream(const Device& device, const StreamConfig& config,
                                                          DataCallback data, ErrorCallback error) override {
    auto* dev = dynamic_cast<const PulseDevice*>(&device);
    if (!dev) return tl::unexpected(std::string("not a PulseAudio device"));
    return PulseStream::open(*dev, config, std::move(data), std::move(error));
  }

  LayerResult<std::unique_ptr<OutputWatch>> watch_outputs(OutputsChanged changed) override {
    return PulseOutputWatch::open(std::move(changed));
  }
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_host() { return std::make_shared<PulseHost>(); }

const char* format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

}  // namespace quorvel::audio
