/*
 * Checks the growth steps, which operations keep the contents or the storage, the 32-bit limit and
 * swapping, all through the public interface.
 */
#include "framework/cf_ipc_buffer.hpp"

#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(IpcBufferTest, grows_to_the_larger_of_one_and_a_half_and_the_asked_size) {
    cf_ipc_buffer_t b;
    EXPECT_EQ(b.capacity(), 0u);
    ASSERT_NE(b.extend(10), nullptr);
    EXPECT_EQ(b.capacity(), 10u);  // 1.5 * 0 < 10
    ASSERT_NE(b.extend(1), nullptr);
    EXPECT_EQ(b.capacity(), 15u);  // 1.5 * 10
    EXPECT_EQ(b.size(), 11u);
    ASSERT_NE(b.extend(4), nullptr);
    EXPECT_EQ(b.capacity(), 15u);  // fits
    // All 15 bytes are in use, so a single extra byte forces growth.
    ASSERT_NE(b.extend(1), nullptr);
    EXPECT_EQ(b.capacity(), 22u);  // 1.5 * 15 rounded down
    ASSERT_NE(b.extend(100), nullptr);
    EXPECT_EQ(b.capacity(), 116u);  // the asked size (16 + 100) wins over 33
}

TEST(IpcBufferTest, extend_keeps_contents_and_resize_discard_does_not_shrink) {
    cf_ipc_buffer_t b;
    std::memcpy(b.extend(3), "abc", 3);
    // Needs 43 bytes where 3 are allocated, so the storage must move; finding "abc" afterwards
    // shows that the old contents were copied.
    std::memcpy(b.extend(40), std::string(40, 'x').data(), 40);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 3), "abc");
    EXPECT_EQ(b.size(), 43u);

    const auto capacity = b.capacity();
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), capacity);
    // 4 fits into the 43 bytes already there, so only the size changes.
    b.resize_discard(4);
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(b.capacity(), capacity);
    // 1000 exceeds both 43 and its one-and-a-half step of 64, so the capacity becomes exactly
    // 1000.
    b.resize_discard(1000);
    EXPECT_EQ(b.size(), 1000u);
    EXPECT_EQ(b.capacity(), 1000u);
}

// A total past 32 bits is refused before anything is allocated or changed.
TEST(IpcBufferTest, refuses_a_total_that_would_not_fit_in32_bits) {
    cf_ipc_buffer_t b;
    ASSERT_NE(b.extend(8), nullptr);
    const auto max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(b.extend(max), nullptr);
    // The smallest refused amount: with 8 bytes held, max - 8 would still fit.
    EXPECT_EQ(b.extend(std::uint64_t(max) - 7), nullptr);
    // Adding this to 8 would wrap to 7 even in 64 bits, so a check made on the sum would let it
    // pass.
    EXPECT_EQ(b.extend(std::numeric_limits<std::uint64_t>::max()), nullptr);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(b.capacity(), 8u);
}

TEST(IpcBufferTest, swap_exchanges_everything) {
    cf_ipc_buffer_t a, b;
    std::memcpy(a.extend(2), "hi", 2);
    // b was never filled, so a receives its zero capacity and null storage.
    a.swap(b);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 2), "hi");
}

}  // namespace
