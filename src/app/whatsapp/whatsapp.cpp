#include "app/whatsapp/whatsapp.h"

#include <chrono>
#include <utility>

#include "app/start.h"
#include "app/whatsapp/qrcode.h"
#include "zindle/client/api/errors.h"

namespace quillmate {

namespace {

// NB: Logout deletes the device's row but leaves the record in memory with its stores bound to
// the old address, so a second pairing in the same run would save its keys and sessions where
// nothing reads them. Such a device (no ID, yet saved once) is replaced by a new one before a
// new pairing starts.
zindle::Status freshDeviceForPairing(zindle::Client& cli) {
  auto dev = cli.Store();
  if (!dev || dev->ID() || !dev->Initialized) return zindle::Ok();
  auto container = StoreContainer();
  if (!container) return zindle::Error("no device container");
  return cli.SetStore(container->NewDevice());
}

zindle::Result<std::shared_ptr<zindle::QRChannel>> qrChannel(zindle::Client& cli,
                                                             zindle::CancelTokenPtr ctx) {
  ZTRY_STATUS(freshDeviceForPairing(cli));
  return cli.GetQRChannel(std::move(ctx));
}

// The WhatsApp command ended without a link: the page's button may be pressed again. The page
// goes by "whatsapp_link", not by the words.
void linkFailed(Msg& M, std::string text) {
  auto lock = M.Lock();
  M.Extra = Json{{"whatsapp_link", "failed"}};
  M.ErrorHandler(std::move(text));
}

}  // namespace

std::string LinkEndText(const zindle::QRChannelItem& item) {
  if (item.Event == "timeout") return "Kode QR kedaluwarsa, tekan Hubungkan Ke WhatsApp lagi";
  if (item.Event == "error") {
    return "Penautan ditolak oleh ponsel: " +
           (item.Error ? item.Error->Message() : std::string("tanpa alasan")) +
           ". Tekan Hubungkan Ke WhatsApp lagi";
  }
  if (item.Event == "err-scanned-without-multidevice") {
    return "Ponsel memindai kode QR tanpa fitur perangkat tertaut: perbarui WhatsApp di ponsel, lalu tekan "
           "Hubungkan Ke WhatsApp lagi";
  }
  if (item.Event == "err-client-outdated") {
    return "Penautan ditolak oleh WhatsApp: versi QuillMate ini sudah terlalu lama, perbarui QuillMate dulu";
  }
  if (item.Event == "err-unexpected-state") {
    return "Penautan terputus oleh WhatsApp, tekan Hubungkan Ke WhatsApp lagi";
  }
  return "Gagal mendapatkan QR : " + item.Event;
}

void LogoutWhatsApp(Msg& M) {
  if (zindle::Client* cli = WhatsApp()) (void)cli->Logout();
  auto lock = M.Lock();
  M.Phone.clear();
  M.Status = status::LogoutToWhatsapp;
  M.Message = "Berhasil logout dari akun whatsapp";
  M.Notify();
}

WhatsAppAccount::~WhatsAppAccount() { Stop(); }

void WhatsAppAccount::cancel(const Task& task) {
  // A channel that is gone (closed, or its client ended) needs nothing more.
  if (auto ctx = task.ctx.lock()) zindle::asio::post(task.ex, [ctx] { ctx->Cancel(); });
}

void WhatsAppAccount::Stop() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) cancel(t);
  for (auto& t : tasks) t.thread.join();
}

void WhatsAppAccount::GetWhatsappQrCode(Msg& M) {
  zindle::Client* cli = WhatsApp();
  if (!cli) {
    linkFailed(M, "Gagal mendapatkan kanal QR : tidak ada klien WhatsApp");
    return;
  }
  if (auto device = cli->Store(); device && device->ID()) return alreadyLinked(M, *cli);
  auto ctx = std::make_shared<zindle::CancelToken>(cli->Io().Executor());
  Task task{{}, ctx, cli->Io().Executor()};
  auto channel = qrChannel(*cli, std::exchange(ctx, nullptr));
  if (!channel) {
    // A connected client without a device is showing codes already: the page has them.
    if (zindle::is(channel.error(), zindle::ErrQRAlreadyConnected)) {
      // The codes on the page still link: the button stays busy.
      M.ErrorHandler("Kode QR sudah ditampilkan, pindai kode QR yang ada dengan ponsel");
    } else {
      linkFailed(M, "Gagal mendapatkan kanal QR : " + HtmlEscape(channel.error().Message()));
    }
    return;
  }
  task.thread = std::thread([&M, channel = std::move(*channel)] { qrTask(M, *channel); });
  auto st = cli->Connect();
  if (!st) {
    linkFailed(M, "Gagal menyambung ke WhatsApp : " + HtmlEscape(st.error().Message()));
    // Without a connection the service never asks for pairing, so nothing else would end this
    // channel: the next press of the button starts a new one.
    cancel(task);
  }
  std::lock_guard lock(mu_);
  // Tasks whose channels have closed end on their own; joined here so the list stays short.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.ctx.expired()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back(std::move(task));
}

void WhatsAppAccount::alreadyLinked(Msg& M, zindle::Client& cli) {
  // A linked device that is offline is connected again; one that is connected needs nothing.
  if (!(cli.IsConnected() && cli.IsLoggedIn())) {
    if (auto st = cli.Connect(); !st && !zindle::is(st.error(), zindle::ErrAlreadyConnected)) {
      linkFailed(M, "Gagal menyambung ke WhatsApp : " + HtmlEscape(st.error().Message()));
      return;
    }
  }
  std::string phone = WaUserPhone();
  auto lock = M.Lock();
  M.Status = status::WhatsappLinked;
  M.Message = "WhatsApp sudah tertaut dengan nomor " + phone;
  M.Phone = std::move(phone);
  M.Notify();
}

void WhatsAppAccount::qrTask(Msg& M, zindle::QRChannel& channel) {
  while (auto item = channel.Receive()) {
    if (item->Event == "code") {
      // A code that cannot be drawn still goes out, as an empty image: the page keeps its place
      // in the sequence of codes.
      std::string png = QRCodePNG(item->Code).value_or(std::string());
      auto lock = M.Lock();
      M.Status = status::WhatsappQrCode;
      M.Message = PNGDataURL(png);
      M.Notify();
    } else {
      // After "success" the device has its ID, and the phone goes to the page's button.
      std::string phone = WaUserPhone();
      auto lock = M.Lock();
      if (item->Event == "success") {
        M.Status = status::WhatsappLinked;
        M.Message = "Berhasil terhubung ke WhatsApp dengan nomor " + phone;
      } else {
        M.Status = status::Error;
        M.Message = HtmlEscape(LinkEndText(*item));
      }
      M.Phone = std::move(phone);
      // The page's button may be pressed again; it goes by the event, not by the words.
      M.Extra = Json{{"whatsapp_link", item->Event}};
      M.Notify();
    }
  }
}

void WhatsAppAccount::Install(App& app) {
  app.HandleCommand("logout_whatsapp", LogoutWhatsApp);
  app.HandleCommand("get_whatsapp_qr_code", [this](Msg& M) { GetWhatsappQrCode(M); });
  app.OnConnect([](Msg& M) { M.Phone = WaUserPhone(); });
}

}  // namespace quillmate
