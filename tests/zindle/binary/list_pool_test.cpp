#include "zindle/binary/list_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "zindle/binary/codec.h"

namespace zindle::binary {
namespace {

using NodeLists = detail::ListPool<Node>;
using AttrLists = detail::ListPool<AttrMap::value_type>;

Node decode(const Node& n) {
  auto frame = Marshal(n);
  EXPECT_TRUE(frame) << frame.error().Message();
  auto body = Unpack(std::move(*frame));
  EXPECT_TRUE(body) << body.error().Message();
  auto got = Unmarshal(*body);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? std::move(*got) : Node{};
}

void expectSame(const Node& got, const Node& want) {
  EXPECT_TRUE(got == want) << "got  " << got.XMLString() << "\nwant " << want.XMLString();
}

// `users` children, each with `devices` children; attribute names start with `prefix`, so that
// two trees of the same shape differ in every key.
Node userList(int users, int devices, const std::string& prefix) {
  std::vector<Node> list;
  for (int u = 0; u < users; ++u) {
    std::vector<Node> devs;
    for (int d = 0; d < devices; ++d) {
      devs.emplace_back("device", AttrMap{{prefix + "id", std::to_string(d)}, {prefix + "k", "1"}});
    }
    list.emplace_back(
        "user",
        AttrMap{{prefix + "jid", types::NewJID(std::to_string(6281200000 + u), "s.whatsapp.net")},
                {prefix + "n", std::to_string(u)}},
        std::move(devs));
  }
  return Node("list", AttrMap{{prefix + "t", "x"}}, std::move(list));
}

TEST(ListPool, ReusedListsStartEmpty) {
  const Node first = userList(40, 3, "a-");
  expectSame(decode(first), first);
  EXPECT_GT(NodeLists::ShelvedBytes(), 0u);
  EXPECT_GT(AttrLists::ShelvedBytes(), 0u);
  // Same list sizes, so the second tree is built in the first one's lists: no child or attribute
  // of the first may show up in it, and fewer children must not leave old ones behind.
  for (const Node& next : {userList(40, 3, "b-"), userList(30, 2, "c-"), userList(1, 1, "d-")}) {
    expectSame(decode(next), next);
  }
}

TEST(ListPool, NodesTakenOutOfATreeKeepTheirLists) {
  const Node shape = userList(20, 3, "a-");
  Node moved;
  Node copied;
  {
    Node tree = decode(shape);
    moved = std::move(std::get<std::vector<Node>>(tree.Content)[4]);
    copied = tree.GetChildren()[7];
    Node whole = std::move(tree);  // the tree's lists now belong to `whole`, not the moved-from one
    EXPECT_EQ(whole.GetChildren().size(), 20u);
  }
  // The dropped tree's lists go to the next trees; the nodes taken out must not share any of them.
  const Node other = userList(20, 3, "z-");
  for (int i = 0; i < 3; ++i) expectSame(decode(other), other);
  expectSame(moved, shape.GetChildren()[4]);
  expectSame(copied, shape.GetChildren()[7]);
}

TEST(ListPool, ShelfIsBounded) {
  // About 4 MiB of node lists, far beyond what a shelf keeps.
  const Node big = userList(600, 48, "");
  { EXPECT_EQ(decode(big).GetChildren().size(), 600u); }
  EXPECT_LE(NodeLists::ShelvedBytes(), NodeLists::MaxBytes);
  EXPECT_LE(AttrLists::ShelvedBytes(), AttrLists::MaxBytes);
  EXPECT_GT(NodeLists::ShelvedBytes(), NodeLists::MaxBytes / 2);
}

TEST(ListPool, ListsThatDieAfterTheirThreadsShelf) {
  // A thread-local made before the thread's first decode is destroyed after the thread's shelf:
  // the node it holds dies then, and decoding still works from there on.
  static const Node shape = userList(10, 3, "a-");
  static bool decodedLate = false;
  struct Holder {
    Node node;
    ~Holder() { decodedLate = decode(shape) == shape; }
  };
  std::thread([] {
    thread_local Holder holder;
    holder.node = decode(shape);
    expectSame(decode(shape), shape);  // leaves lists on the shelf for its destructor to free
  }).join();
  EXPECT_TRUE(decodedLate);
}

}  // namespace
}  // namespace zindle::binary
