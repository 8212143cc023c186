/*
 * Creates devices and moves them between memory and the zindle_device table. A new device gets its
 * keys here but has no ID and no stores; once pairing has set the ID, PutDevice inserts the row
 * and attaches an SQLStore bound to that ID. Loading goes the other way: scanDevice checks a row,
 * rebuilds the key pairs from their private halves and attaches the stores at once. Devices hold a
 * shared pointer to the container, so it has to be owned by a shared_ptr itself.
 */
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "zindle/binary/proto/def.pb.h"
#include "zindle/store/sqlstore/schema.h"
#include "zindle/store/sqlstore/sqlstore.h"

namespace zindle::store::sqlstore {
namespace {

// scanDevice reads the columns by position, so this list, the one in kGetDevice and the indices
// there must change together, along with kDeviceColumns.
constexpr std::string_view kGetAllDevices =
    "SELECT jid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, "
    "platform, business_name, push_name FROM zindle_device";
constexpr std::string_view kGetDevice =
    "SELECT jid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, "
    "platform, business_name, push_name FROM zindle_device WHERE jid=?1";
// On a conflict the update touches the three names alone: saving a known jid again leaves its
// stored keys, registration number and account data as they were first inserted.
constexpr std::string_view kPutDevice =
    "INSERT INTO zindle_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
    "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, "
    "adv_device_sig, platform, business_name, push_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15) ON CONFLICT (jid) DO UPDATE SET platform=excluded.platform, "
    "business_name=excluded.business_name, push_name=excluded.push_name";
constexpr std::string_view kDeleteDevice = "DELETE FROM zindle_device WHERE jid=?1";

constexpr std::size_t kDeviceColumns = 15;

// The registration number is no secret; a plain generator is enough.
std::uint32_t randomRegistrationID() {
  // The generator is shared state and not thread-safe by itself, hence the lock around each draw.
  // It yields 32 bits, the full range that the registration_id column accepts.
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<std::uint32_t>(gen());
}

// Gives nullopt both for a value that is not a blob and for a blob of another length, so callers
// get an exact-size array or a clear failure.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const sqlite::Value& v) {
  auto* b = std::get_if<Bytes>(&v);
  if (b == nullptr || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

}  // namespace

std::shared_ptr<Container> Container::New(sqlite::DBPtr db, std::string dialect, log::LoggerPtr log) {
  if (!log) log = log::Noop();
  return std::shared_ptr<Container>(new Container(std::move(db), std::move(dialect), std::move(log)));
}

Status Container::Upgrade() { return upgradeSchema(*db_, dialect_, *log_); }

void Container::attachStore(Device& device, const types::JID& id) {
  // The store is bound to the ID as it is now; its rows are found by this text, so a device with
  // another ID needs a new store.
  device.AttachStores(std::make_shared<SQLStore>(shared_from_this(), id.String()));
  device.Container = shared_from_this();
}

Result<std::shared_ptr<Device>> Container::scanDevice(const sqlite::Row& row) {
  if (row.size() != kDeviceColumns) return wrap(Error("unexpected column count"), "failed to scan session");
  auto id = types::ParseJID(sqlite::AsText(row[0]));
  if (!id) return wrap(id.error(), "failed to scan session");
  const std::int64_t registrationID = sqlite::AsInt64(row[1]);
  const std::int64_t signedPreKeyID = sqlite::AsInt64(row[5]);
  // Checked before the casts below, which would otherwise wrap: 4294967296 would silently become
  // 0.
  if (registrationID < 0 || registrationID > std::numeric_limits<std::uint32_t>::max() ||
      signedPreKeyID < 0 || signedPreKeyID > std::numeric_limits<std::uint32_t>::max()) {
    return wrap(Error("number out of range"), "failed to scan session");
  }
  auto noise = fixed<32>(row[2]);
  auto identity = fixed<32>(row[3]);
  auto signedPreKey = fixed<32>(row[4]);
  auto signature = fixed<64>(row[6]);
  if (!noise || !identity || !signedPreKey || !signature) return ErrInvalidLength;
  // The adv_key column has no length CHECK in the schema, unlike the other keys, so a wrong length
  // is first noticed here.
  auto advKey = fixed<32>(row[7]);
  if (!advKey) return ErrInvalidLength;

  auto dev = std::make_shared<Device>();
  dev->Log = log_;
  // The row holds private halves; the public ones are derived again on each load.
  dev->NoiseKey = keys::NewKeyPairFromPrivateKey(*noise);
  dev->IdentityKey = keys::NewKeyPairFromPrivateKey(*identity);
  dev->SignedPreKey.KeyPair = keys::NewKeyPairFromPrivateKey(*signedPreKey);
  dev->SignedPreKey.KeyID = static_cast<std::uint32_t>(signedPreKeyID);
  dev->SignedPreKey.Signature = *signature;
  dev->RegistrationID = static_cast<std::uint32_t>(registrationID);
  dev->AdvSecretKey = *advKey;
  dev->SetID(*id);

  auto account = std::make_shared<proto::ADVSignedDeviceIdentity>();
  account->set_details(sqlite::AsText(row[8]));
  account->set_accountsignature(sqlite::AsText(row[9]));
  // NULL in rows saved before the column existed and never filled.
  if (!sqlite::IsNull(row[10])) account->set_accountsignaturekey(sqlite::AsText(row[10]));
  account->set_devicesignature(sqlite::AsText(row[11]));
  dev->SetAccount(std::move(account));
  dev->SetPlatform(sqlite::AsText(row[12]));
  dev->SetBusinessName(sqlite::AsText(row[13]));
  dev->SetPushName(sqlite::AsText(row[14]));
  // Copied at load time: changing the container's handler later does not reach devices that
  // already exist.
  dev->DatabaseErrorHandler = DatabaseErrorHandler;
  attachStore(*dev, *id);
  return dev;
}

Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices() {
  ZTRY_WRAP(auto rows, db_->Query(kGetAllDevices), "failed to query sessions");
  std::vector<std::shared_ptr<Device>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // One unreadable row fails the whole call; no partial list is returned.
    ZTRY(auto dev, scanDevice(row));
    out.push_back(std::move(dev));
  }
  return out;
}

Result<std::shared_ptr<Device>> Container::GetFirstDevice() {
  ZTRY(auto devices, GetAllDevices());
  // An empty table gives a fresh, unsaved device, so callers can go straight to pairing. With
  // several rows, the query sets no order and SQLite decides which one is first.
  if (devices.empty()) return NewDevice();
  return devices.front();
}

Result<std::shared_ptr<Device>> Container::GetDevice(const types::JID& jid) {
  auto row = db_->QueryRow(kGetDevice, {jid.String()});
  if (!row) {
    // An unknown jid is a success holding a null pointer, not an error, so callers must test the
    // pointer as well as the result.
    if (is(row.error(), sqlite::ErrNoRows)) return std::shared_ptr<Device>();
    return wrap(std::move(row).error(), "failed to scan session");
  }
  return scanDevice(*row);
}

std::shared_ptr<Device> Container::NewDevice() {
  auto dev = std::make_shared<Device>();
  dev->NoiseKey = keys::NewKeyPair();
  dev->IdentityKey = keys::NewKeyPair();
  dev->RegistrationID = randomRegistrationID();
  // There is no fallback: without random bytes the process ends, because a predictable secret
  // would be worse than no device.
  if (RAND_bytes(dev->AdvSecretKey.data(), static_cast<int>(dev->AdvSecretKey.size())) != 1) {
    std::fputs("failed to generate adv secret key\n", stderr);
    std::abort();
  }
  // Signed with the identity key, so that key has to be generated first.
  dev->SignedPreKey = dev->IdentityKey.CreateSignedPreKey(1);
  dev->Log = log_;
  // The container is set now, though the stores are not, because the first save has to go through
  // it.
  dev->Container = shared_from_this();
  dev->DatabaseErrorHandler = DatabaseErrorHandler;
  return dev;
}

Status Container::PutDevice(Device& device) {
  auto id = device.ID();
  if (!id) return ErrDeviceIDMustBeSet;
  auto account = device.Account();
  // Without an account the signature fields are empty, and the table's CHECK for 64 bytes refuses
  // the row. A missing signed prekey signature is refused in the same way.
  static const proto::ADVSignedDeviceIdentity kNoAccount;
  const auto& acc = account ? *account : kNoAccount;
  Bytes signature;
  if (device.SignedPreKey.Signature) {
    signature.assign(device.SignedPreKey.Signature->begin(), device.SignedPreKey.Signature->end());
  }
  // The values follow the order of ?1 to ?15 in kPutDevice. An absent account signature key is
  // written as NULL, which scanDevice reads back as absent.
  Status st = db_->Exec(
      kPutDevice,
      {
          id->String(),
          std::int64_t{device.RegistrationID},
          sqlite::Blob(device.NoiseKey.Priv),
          sqlite::Blob(device.IdentityKey.Priv),
          sqlite::Blob(device.SignedPreKey.Priv()),
          std::int64_t{device.SignedPreKey.KeyID},
          std::move(signature),
          sqlite::Blob(device.AdvSecretKey),
          sqlite::Blob(acc.details()),
          sqlite::Blob(acc.accountsignature()),
          acc.has_accountsignaturekey() ? sqlite::Blob(acc.accountsignaturekey()) : sqlite::Value(nullptr),
          sqlite::Blob(acc.devicesignature()),
          device.Platform(),
          device.BusinessName(),
          device.PushName(),
      });
  // The stores are attached whatever the write's outcome: the caller may retry the save, and the
  // device must be usable as a paired one in memory meanwhile.
  if (!device.Initialized) attachStore(device, *id);
  return st;
}

Status Container::DeleteDevice(const Device& device) {
  auto id = device.ID();
  if (!id) return ErrDeviceIDMustBeSet;
  // Data in the tables that cascade from zindle_device goes with the row, provided foreign keys
  // are enforced on the connection; privacy tokens have no such key and stay. A jid without a row
  // is no error, and the device in memory is not changed.
  return db_->Exec(kDeleteDevice, {id->String()});
}

}  // namespace zindle::store::sqlstore
