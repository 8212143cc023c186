// The demo's world: it must never point the program at a real service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "demo/world.h"
#include "zindle/socket/proxy.h"

namespace quillmate::demo {
namespace {

namespace fs = std::filesystem;

bool loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.starts_with("127.0.0.1:") ||
         host.starts_with("localhost:");
}

// Hosts of `urls` that are not this machine.
std::vector<std::string> foreignHosts(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    auto parsed = zindle::socket::ParseURL(u);
    if (!parsed) {
      out.push_back("unparsable " + u);
    } else if (!loopback(parsed->host)) {
      out.push_back(parsed->host);
    }
  }
  return out;
}

TEST(DemoWorld, EveryEndpointIsOnThisMachine) {
  // The product's own table names the real services, so the check below can tell them apart.
  ProgramOptions product;
  EXPECT_EQ(foreignHosts(EndpointsOf(product)).size(), 6u);

  World world(kPort);
  ProgramOptions options;
  options.google.baseUrl = "http://localhost:4445";
  world.Configure(options);
  EXPECT_EQ(foreignHosts(EndpointsOf(options)), std::vector<std::string>{});
  // No proxy either: a proxy from the environment would carry the connection off the machine.
  auto url = zindle::socket::ParseURL(options.whatsapp.socket.url);
  ASSERT_TRUE(url);
  auto proxy = options.whatsapp.proxy(*url);
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->has_value());
  // The media hosts the service hands out at run time.
  ASSERT_FALSE(world.RuntimeHosts().empty());
  for (const auto& h : world.RuntimeHosts()) EXPECT_TRUE(loopback(h)) << h;
}

TEST(DemoWorld, TheSheetNamesOnlyFilesItWritesButOne) {
  const fs::path dir = fs::temp_directory_path() / ("qmdemo-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  World world(kPort);
  ASSERT_TRUE(world.WriteSamples(dir));
  ASSERT_EQ(world.Rows().size(), 10u);
  std::vector<std::string> missing;
  for (const auto& row : world.Rows()) {
    std::stringstream names(row.at(4));
    for (std::string name; std::getline(names, name, ',');) {
      if (!fs::exists(dir / name)) missing.push_back(name);
    }
  }
  // One row fails on purpose, to show how a failed row looks.
  EXPECT_EQ(missing, std::vector<std::string>{"tidak-ada.pdf"});
  auto head = [&](const char* name, std::size_t n) {
    std::ifstream in(dir / name, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
  };
  EXPECT_EQ(head("foto.png", 8), std::string("\x89PNG\r\n\x1A\n", 8));
  EXPECT_EQ(head("agenda.pdf", 8), "%PDF-1.4");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmate::demo
