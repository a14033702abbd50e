// A document emptied by dispose_json asks for no memory, where the library's
// own destructor asks for a list the size of each container it frees: with
// memory spent (a request unwinding from a failed allocation) that request
// inside a destructor ends the process. A replaced operator new counts the
// allocations made while a document goes, and may refuse every one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/background_release.hpp"
#include "common/value.hpp"

namespace {

std::atomic<bool> g_refusing{false};
std::atomic<long> g_allocations{0};

void* alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (g_refusing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return alloc(size); }
void* operator new[](std::size_t size) { return alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qm {
namespace {

// A body's shape: a long list of numbers, records holding lists and texts,
// a deep chain of objects, and empty containers.
Json document() {
  Json doc = Json::object();
  Json& zeros = doc["extra"] = Json::array();
  for (int i = 0; i < 100000; ++i) zeros.push_back(0);
  Json& regions = doc["regions"] = Json::array();
  for (int i = 0; i < 500; ++i)
    regions.push_back(Json{{"sample", std::string(40, 'a') + std::to_string(i)},
                           {"loop", Json::array({1, 2, Json::object()})},
                           {"tags", Json::object({{"k", Json::array()}})}});
  Json* at = &doc["deep"];
  for (int i = 0; i < 60; ++i) at = &((*at)["in"] = Json::object());
  return doc;
}

long allocations_while(const std::function<void()>& step) {
  const long before = g_allocations.load();
  step();
  return g_allocations.load() - before;
}

TEST(JsonDispose, ADocumentGoesWithoutAskingForMemory) {
  {
    Json doc = document();
    // The library's destructor: a list as long as the document's largest
    // container, asked for as it dies.
    EXPECT_GT(allocations_while([&] { doc = nullptr; }), 0);
  }
  Json doc = document();
  g_refusing = true;
  const long asked = allocations_while([&] { dispose_json(doc); });
  g_refusing = false;
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(doc.is_null());
}

// However its scope ends, and on the background thread that frees what a
// request hands over.
TEST(JsonDispose, DisposeOnExitAndTheBackgroundReleaseAskForNoMemory) {
  Json doc = document();
  g_refusing = true;
  const long asked = allocations_while([&] {
    try {
      const DisposeOnExit dispose(doc);
      throw 1;
    } catch (int) {
    }
  });
  g_refusing = false;
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(doc.is_null());

  // The parcel is made before memory runs out; it is freed after.
  release_in_background(document());
  g_refusing = true;
  wait_for_background_releases();
  g_refusing = false;
}

}  // namespace
}  // namespace qm
