// A test with a real store, freshly created in a data directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "store/store.h"
#include "support/temp_dir.h"

namespace boxwarden::testing {

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = store::Store::OpenAt(dir.path());
        ASSERT_TRUE(opened) << opened.error().message();
        db = std::move(*opened);
    }

    std::vector<store::NetRecord> nets() {
        auto rows = db->Nets({});
        EXPECT_TRUE(rows) << rows.error().message();
        return rows ? *rows : std::vector<store::NetRecord>{};
    }
    std::vector<store::FsRecord> fss() {
        auto rows = db->Fss({});
        EXPECT_TRUE(rows) << rows.error().message();
        return rows ? *rows : std::vector<store::FsRecord>{};
    }

    TempDir dir;
    std::unique_ptr<store::Store> db;
};

}  // namespace boxwarden::testing
