// The device's own work around linking it, measured without a network or a phone: handling the
// phone's pairing success up to the confirmation, and the first prekey upload that follows.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "zindle/binary/codec.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/binary/proto/pb.h"
#include "zindle/client/pairing/pair.h"
#include "zindle/client/pairing/prekeys.h"
#include "zindle/store/sqlstore/sqlstore.h"
#include "zindle/util/keys/curve25519.h"

namespace zindle {
namespace {

// A first start: a new database file with the schema, a new unlinked device in it, and the
// identity container a phone sends when it scans the device's code.
class FreshDevice {
 public:
  FreshDevice() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zpairbench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    auto db = sqlite::DB::Open("file:" + (dir_ / "bench.db").string() + "?_foreign_keys=on");
    if (!db) throw std::runtime_error(db.error().Message());
    container_ = store::sqlstore::Container::New(*db, "sqlite3", log::Noop());
    if (!container_->Upgrade()) throw std::runtime_error("upgrade failed");
    device_ = container_->NewDevice();
    pairSuccess_ = pairSuccessFor(*device_, keys::NewKeyPair());
  }
  ~FreshDevice() {
    device_.reset();
    container_.reset();
    std::filesystem::remove_all(dir_);
  }
  store::Device& Device() { return *device_; }

  // What the client does with the pairing success: checks, signature, saving; the confirmation
  // encoded.
  Status Pair() {
    pairRefusal refusal;
    ZTRY(auto confirm, completePairing(*device_, *log::Noop(), nullptr, pairSuccess_, "1",
                                       types::NewADJID("6281234567890", 0, 3), "", "android", refusal));
    ZTRY(auto frame, binary::Marshal(confirm));
    benchmark::DoNotOptimize(frame.data());
    return Ok();
  }

 private:
  static Bytes pairSuccessFor(const store::Device& device, const keys::KeyPair& phone) {
    proto::ADVDeviceIdentity details;
    details.set_rawid(7);
    details.set_timestamp(1765800000);
    details.set_keyindex(3);
    auto detailBytes = *proto::Marshal(details);
    proto::ADVSignedDeviceIdentity account;
    account.set_details(std::string(AsChars(detailBytes)));
    account.set_accountsignaturekey(phone.Pub.data(), phone.Pub.size());
    auto sig = curve25519::Sign(phone.Priv, Concat(Bytes{6, 0}, detailBytes, device.IdentityKey.Pub));
    account.set_accountsignature(sig.data(), sig.size());
    auto accountBytes = *proto::Marshal(account);
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), device.AdvSecretKey.data(), static_cast<int>(device.AdvSecretKey.size()),
         accountBytes.data(), accountBytes.size(), mac, &len);
    proto::ADVSignedDeviceIdentityHMAC container;
    container.set_details(std::string(AsChars(accountBytes)));
    container.set_hmac(mac, len);
    return *proto::Marshal(container);
  }

  std::filesystem::path dir_;
  std::shared_ptr<store::sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  Bytes pairSuccess_;
};

void BM_PairSuccessHandling(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<FreshDevice>();
    state.ResumeTiming();
    if (auto st = fx->Pair(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    fx.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PairSuccessHandling)->Unit(benchmark::kMillisecond);

// What the client does for its first upload after pairing, short of the round trip: 50 new
// prekeys generated and stored, the upload's content built and the request encoded.
void BM_FirstPreKeyUploadAfterPairing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<FreshDevice>();
    if (auto st = fx->Pair(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    state.ResumeTiming();
    auto& d = fx->Device();
    auto batch = d.PreKeys->GetOrGenPreKeys(static_cast<std::uint32_t>(WantedPreKeyCount));
    if (!batch || batch->size() != static_cast<std::size_t>(WantedPreKeyCount)) {
      state.SkipWithError("GetOrGenPreKeys failed");
      break;
    }
    binary::Node iq("iq", {{"id", "1.2-3"}, {"xmlns", "encrypt"}, {"type", "set"}, {"to", types::ServerJID}},
                    preKeyUploadContent(d.RegistrationID, d.IdentityKey.Pub, d.SignedPreKey, *batch));
    auto frame = binary::Marshal(iq);
    if (!frame) {
      state.SkipWithError(frame.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->data());
    state.PauseTiming();
    fx.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * WantedPreKeyCount);
}
BENCHMARK(BM_FirstPreKeyUploadAfterPairing)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zindle
