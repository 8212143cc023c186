#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/start.h"
#include "app/web/app.h"
#include "app/web/msg.h"
#include "zindle/base/cancel_token.h"
#include "zindle/client/api/qr.h"

// The WhatsApp side of the page: linking by QR code and logging out, on the one client that
// start-up made (WhatsApp(); the linked phone is WaUserPhone()).
namespace quillmate {

// What the page's log says when the QR channel ends without a link: what happened and what to do.
// A link that worked is no error: it goes out as "whatsapp_linked" with the phone.
std::string LinkEndText(const zindle::QRChannelItem& item);

// The command "logout_whatsapp". The client's answer does not matter: the page is told the
// account is logged out either way.
void LogoutWhatsApp(Msg& M);

class WhatsAppAccount {
 public:
  WhatsAppAccount() = default;
  // Stops and joins the QR tasks.
  ~WhatsAppAccount();
  WhatsAppAccount(const WhatsAppAccount&) = delete;
  WhatsAppAccount& operator=(const WhatsAppAccount&) = delete;

  // The command "get_whatsapp_qr_code": asks the client for its QR channel, starts the QR task
  // on it, then connects. A linked device gets no code: the page is told it is linked.
  void GetWhatsappQrCode(Msg& M);

  // Registers "logout_whatsapp", "get_whatsapp_qr_code" and the loader of the linked phone.
  void Install(App& app);

  // Ends the QR tasks (their channels close) and waits for them: an orderly end before the
  // session record or the client goes away.
  void Stop();

 private:
  struct Task {
    std::thread thread;
    // Ends the task's channel. Held weakly: the channel holds it, and it must go with the client
    // whose thread it lives on.
    std::weak_ptr<zindle::CancelToken> ctx;
    zindle::asio::any_io_executor ex;
  };
  static void cancel(const Task& task);
  static void qrTask(Msg& M, zindle::QRChannel& channel);
  // The button of a device that is linked already: connected again if it is offline, and said so once.
  static void alreadyLinked(Msg& M, zindle::Client& cli);

  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace quillmate
