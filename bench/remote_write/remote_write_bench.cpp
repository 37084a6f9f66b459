// The remote-write sink's path from changes to a loopback receiver, beside
// its baseline: the same sealed requests posted by a bare libcurl loop.
//
//   BM_SealAndSpool      changes -> samples -> sealed requests in the spool
//   BM_SinkToReceiver    the same, and each request sent (HttpPost) and taken
//                        off the spool, as the sink's two threads do
//   BM_BareCurlPost      the same requests, sealed outside the time measured,
//                        posted by a bare libcurl loop (the baseline)
//
// The receiver is a minimal HTTP/1.1 server on loopback that reads each
// request whole and answers 204, so that the figures are the sender's; with
// REMOTE_WRITE_BENCH_URL set (e.g. a victoria-metrics on loopback), the
// requests go there instead.  Items are samples.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http_post.h"
#include "sample_batch.h"
#include "spool.h"

namespace {

using namespace varstore::vard::remote_write;

constexpr int kVariables = 100;
constexpr int kBatch = 2000;
constexpr int kSamplesPerIteration = 100'000;

class LoopbackReceiver {
 public:
  LoopbackReceiver() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t size = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &size);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1/write";
    accepter_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] { serve(fd); }).detach();
      }
    });
  }
  ~LoopbackReceiver() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    accepter_.join();
  }
  const std::string &url() const { return url_; }

 private:
  static void serve(int fd) {
    std::string in;
    char buffer[65536];
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        const std::size_t length =
            at != std::string::npos && at < end ? std::stoul(in.substr(at + 16)) : 0;
        if (in.size() >= end + 4 + length) {
          in.erase(0, end + 4 + length);
          static const char answer[] = "HTTP/1.1 204 No Content\r\n\r\n";
          if (write(fd, answer, sizeof answer - 1) < 0) break;
          continue;
        }
      }
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
  }
  int listener_ = -1;
  std::string url_;
  std::thread accepter_;
};

std::string receiver_url() {
  static LoopbackReceiver receiver;
  const char *given = std::getenv("REMOTE_WRITE_BENCH_URL");
  return given != nullptr && *given != '\0' ? given : receiver.url();
}

// Changes of kVariables variables, one every 10 µs of store time, sealed
// every kBatch samples and handed to `sealed`.
template <typename Sealed>
void make_requests(SampleBatch &batch, int64_t &clock_ns, Sealed sealed) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 0; i < kVariables; ++i) n.push_back("motor_" + std::to_string(i) + "_speed");
    return n;
  }();
  for (int i = 0; i < kSamplesPerIteration; ++i) {
    const int v = i % kVariables;
    clock_ns += 10'000;
    batch.add(names[v], 100 + v, i * 0.5, clock_ns);
    if (batch.samples() >= kBatch) sealed(batch.seal());
  }
}

// Store time starts five minutes ago (receivers refuse samples far from
// now), and the series of each call of a benchmark are its own (a label),
// so that calls and runs against one database never meet each other's
// samples.
int64_t start_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(5))
      .count();
}

std::vector<std::pair<std::string, std::string>> labels() {
  static const std::string run = std::to_string(getpid()) + "-" + std::to_string(start_ns());
  static int calls = 0;
  return {{"host", "bench"}, {"run", run + "-" + std::to_string(++calls)}};
}

struct SpoolFolder {
  std::string path = "/tmp/vsrwbench-" + std::to_string(getpid());
  ~SpoolFolder() { std::filesystem::remove_all(path); }
};

RemoteWriteOptions options() {
  RemoteWriteOptions o;
  o.url = receiver_url();
  return o;
}

void BM_SealAndSpool(benchmark::State &state) {
  SpoolFolder folder;
  Spool spool(folder.path, int64_t{256} << 20, 16 << 20, nullptr);
  std::string error;
  if (!spool.open(&error)) state.SkipWithError(error.c_str());
  SampleBatch batch("varstore_value", labels());
  int64_t clock_ns = start_ns();
  for (auto _ : state) {
    make_requests(batch, clock_ns, [&](SealedBatch &&b) {
      spool.append(std::move(b));
      Spool::Head head;
      if (spool.wait_head(&head, std::chrono::milliseconds(0))) spool.done(head.ticket);
    });
  }
  state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
}

void BM_SinkToReceiver(benchmark::State &state) {
  SpoolFolder folder;
  Spool spool(folder.path, int64_t{256} << 20, 16 << 20, nullptr);
  const RemoteWriteOptions o = options();
  HttpPost post(o);
  std::string error;
  if (!spool.open(&error) || !post.start(&error)) state.SkipWithError(error.c_str());
  SampleBatch batch("varstore_value", labels());
  int64_t clock_ns = start_ns();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> taken{0}, failed{0};
  std::thread sender([&] {
    Spool::Head head;
    while (!stop || spool.figures().waiting_requests > 0) {
      if (!spool.wait_head(&head, std::chrono::milliseconds(20))) continue;
      const PostResult r = post.post(head.body, [] { return false; });
      if (r.kind != PostResult::kTaken && failed++ == 0)
        std::fprintf(stderr, "HTTP %ld: %s\n", r.status, r.detail.c_str());
      spool.done(head.ticket);
      taken += head.samples;
    }
  });
  for (auto _ : state) {
    const uint64_t before = taken;
    make_requests(batch, clock_ns, [&](SealedBatch &&b) { spool.append(std::move(b)); });
    // An iteration ends when its samples are taken.
    while (taken - before < kSamplesPerIteration) std::this_thread::yield();
  }
  stop = true;
  sender.join();
  if (failed > 0) state.SkipWithError("the receiver did not take every request");
  state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
}

void BM_BareCurlPost(benchmark::State &state) {
  SampleBatch batch("varstore_value", labels());
  int64_t clock_ns = start_ns();
  const std::string url = receiver_url();
  CURL *curl = curl_easy_init();
  curl_slist *headers = nullptr;
  for (const char *line : {"Content-Encoding: snappy", "Content-Type: application/x-protobuf",
                           "X-Prometheus-Remote-Write-Version: 0.1.0", "Expect:"})
    headers = curl_slist_append(headers, line);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char *, size_t size, size_t count, void *) { return size * count; });
  std::vector<std::string> bodies;
  for (auto _ : state) {
    // Fresh samples each time (a database refuses old ones), sealed
    // outside the time measured.
    state.PauseTiming();
    bodies.clear();
    make_requests(batch, clock_ns, [&](SealedBatch &&b) { bodies.push_back(std::move(b.body)); });
    state.ResumeTiming();
    for (const std::string &body : bodies) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      long status = 0;
      if (curl_easy_perform(curl) != CURLE_OK ||
          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status >= 300) {
        state.SkipWithError("the receiver did not take a request");
        break;
      }
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
}

BENCHMARK(BM_SealAndSpool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SinkToReceiver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
