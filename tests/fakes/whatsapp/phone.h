#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service.h"
#include "zindle/base/error.h"
#include "zindle/types/jid.h"

namespace zindle::signal::peer {
class Peer;
}

namespace zindle::fakewa {

// What a misbehaving phone (or service) does wrong when it answers a scan.
enum class PhoneFault {
  None,
  BadHMAC,                 // the container's HMAC is made with another secret
  BadAccountSignature,     // the account signature does not verify
  UnparsableContainer,     // "device-identity" holds bytes that are no container
  NoReferences,            // "pair-device" arrives without any "ref"
  ScanWithoutMultidevice,  // the scan yields <ib><downgrade_webclient/></ib> and nothing else
};

// The user's phone as the fake service sees it: it asks a registering device to show codes,
// "scans" one (checks its four parts, builds the pairing success the way a phone does: the
// account identity signed with the phone's own identity key, an HMAC over the details keyed with
// the secret the code carries), checks the device signature of the confirmation, ends the stream
// with 515 and lets the new device log in. Its identity key lives in the independent Signal
// library, so a signature fault shared with the client cannot pass.
class Phone {
 public:
  // Installs itself on `svc` (registration hook and node handler). `user` is the account's phone
  // number; linked devices get numbers 1, 2, ... of it.
  explicit Phone(Service& svc, std::string user = "6281234567890");
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // The references the next "pair-device" carries (six by default).
  void SetReferences(std::vector<std::string> refs);
  void SetFault(PhoneFault fault);
  // "pair-success" fields: business name and platform of the account.
  void SetAccount(std::string businessName, std::string platform);

  // Scans a QR code text on the current registration connection and sends the pairing success.
  // Fails when the text does not have four parts of the right form or no device waits for a
  // scan.
  Status Scan(const std::string& code);

  // The last "pair-device" request sent and the QR texts a device must build from it.
  std::vector<std::string> References() const;

  // The device confirmed with a valid signature and was linked; its JID.
  std::optional<types::JID> WaitLinked(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The client refused the scan: the "error" child of its answer (code, text), once it came.
  std::optional<std::pair<int, std::string>> WaitRefusal(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The account identity key (what the device must store as the main device's identity).
  Bytes IdentityPublic() const;
  const std::string& User() const { return user_; }

 private:
  struct State;
  Service& svc_;
  std::string user_;
  std::shared_ptr<State> st_;
};

}  // namespace zindle::fakewa
