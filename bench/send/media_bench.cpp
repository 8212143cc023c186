// Encrypting a file for upload (SHA-256 of the file, AES-256-CBC, HMAC over IV and ciphertext,
// SHA-256 of the blob; the last two on a second thread) and checking and decrypting a downloaded
// blob (HMAC, AES-256-CBC, SHA-256 of the plaintext, on one core), for a 16 MiB file.
//
// The upload also reports the floors OpenSSL sets on this machine, each step timed alone on the
// same file: floor_one_core_Bps, the four steps one after another, and floor_two_cores_Bps, the
// slower of the two threads' halves (encryption and the file's hash; MAC and the blob's hash). The
// second floor holds only where the two threads get a core each: two virtual CPUs that share one
// core (`openssl speed -multi 2` no faster than one) stay near the first.
//
// Besides bytes per second each reports peak_rss_x_file: the peak resident memory of one whole
// operation, input included (the file for an upload, the downloaded body for a download), above
// what the process held before, as a multiple of the file's size. It is measured once per run in
// a forked child, on a fresh allocator: in the timed loop the allocator keeps freed 16 MiB blocks
// resident, so no peak would show there, and a fresh block costs page faults that a long-running
// process pays only once.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "zindle/client/media/media.h"

namespace zindle {
namespace {

constexpr std::size_t kFileSize = 16u << 20;
const Bytes kKey(32, 0x42);

// A resident-set figure of this process in bytes, from /proc/self/status.
std::size_t statusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Runs `work` in a child process and gives its peak resident growth over the file size, or -1.
double peakRatio(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Large blocks mapped and unmapped one by one, as in a fresh process, and none of the
    // parent's freed blocks left resident to be reused unseen.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
    const auto before = statusBytes("VmRSS");
    work();
    const auto peak = statusBytes("VmHWM");
    double ratio = peak > before ? static_cast<double>(peak - before) / kFileSize : 0.0;
    (void)!write(fds[1], &ratio, sizeof ratio);
    _exit(0);
  }
  close(fds[1]);
  double ratio = -1;
  if (pid < 0 || read(fds[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return ratio;
}

Bytes makeFile() {
  Bytes file(kFileSize);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= file.size(); i += 8) {
    auto v = rng();
    std::memcpy(file.data() + i, &v, 8);
  }
  return file;
}

// The best of three runs of `step` over the file, in seconds.
double bestOf(const std::function<bool()>& step) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!step()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

struct Floors {
  double oneCore, twoCores;  // bytes per second
};

Floors openSSLFloors(const Bytes& file) {
  Bytes out(file.size() + 32);
  std::uint8_t digest[32];
  const std::uint8_t key[32] = {}, iv[16] = {};
  const double cbc = bestOf([&] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &n, file.data(), static_cast<int>(file.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  });
  const double sha = bestOf(
      [&] { return EVP_Digest(file.data(), file.size(), digest, nullptr, EVP_sha256(), nullptr) == 1; });
  const double hmac = bestOf([&] {
    std::size_t n = 0;
    return EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, sizeof key, file.data(), file.size(),
                     digest, sizeof digest, &n) != nullptr;
  });
  const auto bytes = static_cast<double>(file.size());
  return {bytes / (cbc + hmac + 2 * sha), bytes / std::max(cbc + sha, hmac + sha)};
}

void BM_UploadEncrypt16MiB(benchmark::State& state) {
  state.counters["peak_rss_x_file"] = peakRatio([] {
    const auto file = makeFile();
    auto blob = encryptMedia(file, kKey, MediaImage);
    benchmark::DoNotOptimize(blob->Blob.data());
  });
  const auto file = makeFile();
  for (auto _ : state) {
    auto blob = encryptMedia(file, kKey, MediaImage);
    if (!blob) {
      state.SkipWithError(blob.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(blob->Blob.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  const auto floors = openSSLFloors(file);
  state.counters["floor_one_core_Bps"] = floors.oneCore;
  state.counters["floor_two_cores_Bps"] = floors.twoCores;
}
BENCHMARK(BM_UploadEncrypt16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadDecrypt16MiB(benchmark::State& state) {
  auto blob = encryptMedia(makeFile(), kKey, MediaImage);
  if (!blob) {
    state.SkipWithError(blob.error().Message().c_str());
    return;
  }
  const Bytes fileSHA256(blob->Hashes.FileSHA256.begin(), blob->Hashes.FileSHA256.end());
  const auto size = static_cast<std::int64_t>(kFileSize);
  state.counters["peak_rss_x_file"] = peakRatio([&] {
    const std::string body = blob->Blob;  // arrives as the answer's body
    auto plain = decryptMedia(AsBytes(body), kKey, MediaImage, size, fileSHA256);
    benchmark::DoNotOptimize(plain->data());
  });
  for (auto _ : state) {
    auto plain = decryptMedia(AsBytes(blob->Blob), kKey, MediaImage, size, fileSHA256);
    if (!plain) {
      state.SkipWithError(plain.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DownloadDecrypt16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zindle
