/*
 * Builds the ClientPayload a device presents when it connects. GetClientPayload starts from the
 * common user agent and version fields, then takes one of two paths: a device with an ID logs in
 * with user and device number, one without sends its keys and properties for pairing. The version
 * numbers and the build hash both come from waVersion, so they describe the same version.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "zindle/binary/proto/def.pb.h"
#include "zindle/store/device.h"

namespace zindle::store {

std::string WAVersionContainer::String() const {
  return fmt::format("{}.{}.{}", Parts[0], Parts[1], Parts[2]);
}

std::array<std::uint8_t, 16> WAVersionContainer::Hash() const {
  const std::string text = String();
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  // The length check makes sure the digest filled all 16 bytes of the array.
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size()) {
    throw std::runtime_error("MD5 of the client version failed");  // only a broken OpenSSL gets here
  }
  return out;
}

proto::DeviceProps DeviceProps() {
  proto::DeviceProps props;
  props.set_os("zindle");
  auto* v = props.mutable_version();
  v->set_primary(0);
  v->set_secondary(1);
  v->set_tertiary(0);
  props.set_platformtype(proto::DeviceProps_PlatformType_UNKNOWN);
  props.set_requirefullsync(false);
  return props;
}

proto::ClientPayload BaseClientPayload() {
  proto::ClientPayload p;
  auto* ua = p.mutable_useragent();
  ua->set_platform(proto::ClientPayload_UserAgent_Platform_WEB);
  auto* av = ua->mutable_appversion();
  av->set_primary(waVersion.Parts[0]);
  av->set_secondary(waVersion.Parts[1]);
  av->set_tertiary(waVersion.Parts[2]);
  ua->set_mcc("000");
  ua->set_mnc("000");
  ua->set_osversion("0.1.0");
  ua->set_manufacturer("");
  ua->set_device("Desktop");
  ua->set_osbuildnumber("0.1.0");
  ua->set_releasechannel(proto::ClientPayload_UserAgent_ReleaseChannel_RELEASE);
  ua->set_localelanguageiso6391("en");
  ua->set_localecountryiso31661alpha2("en");
  p.mutable_webinfo()->set_websubplatform(proto::ClientPayload_WebInfo_WebSubPlatform_WEB_BROWSER);
  p.set_connecttype(proto::ClientPayload_ConnectType_WIFI_UNKNOWN);
  p.set_connectreason(proto::ClientPayload_ConnectReason_USER_ACTIVATED);
  return p;
}

namespace {

// Fills from the last byte backwards, so 258 in 3 bytes gives 00 01 02. Bits above the requested
// width are dropped.
std::string bigEndian(std::uint32_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

template <class R>
std::string raw(const R& r) {
  // The size is passed explicitly because key bytes may contain zeros, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(r.data()), r.size());
}

}  // namespace

proto::ClientPayload Device::GetClientPayload() const {
  proto::ClientPayload p = BaseClientPayload();
  // Uses one copy of the ID for both fields, so they agree even if SetID runs meanwhile.
  if (auto id = ID()) {
    p.set_username(id->UserInt());
    p.set_device(id->Device);
    p.set_passive(true);
    return p;
  }
  p.set_passive(false);
  auto* reg = p.mutable_devicepairingdata();
  reg->set_eregid(bigEndian(RegistrationID, 4));
  reg->set_ekeytype(std::string(1, '\x05'));
  reg->set_eident(raw(IdentityKey.Pub));
  // The key ID takes 3 bytes, unlike the 4 of the registration ID above.
  reg->set_eskeyid(bigEndian(SignedPreKey.KeyID, 3));
  reg->set_eskeyval(raw(SignedPreKey.Pub()));
  // A pre-key without a signature yields an empty field instead of dereferencing an empty
  // optional.
  reg->set_eskeysig(SignedPreKey.Signature ? raw(*SignedPreKey.Signature) : std::string());
  reg->set_buildhash(raw(waVersion.Hash()));
  // The properties are embedded as serialized bytes, not as a nested message.
  reg->set_deviceprops(DeviceProps().SerializeAsString());
  return p;
}

}  // namespace zindle::store
