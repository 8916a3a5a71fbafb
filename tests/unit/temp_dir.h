/*
 * Gives each test that derives from the fixture its own directory, created in SetUp and deleted in
 * TearDown, with helpers that take paths relative to it. A subclass that overrides SetUp has to
 * call this one before using them.
 */
#pragma once
// A fresh folder under the system's temporary folder for each test, removed afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace shell::testing_support {

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter tests within one
    // process.
    m_dir = (std::filesystem::temp_directory_path() /
             ("shell-unit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                .string();
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  std::string path(const std::string& rel) const { return m_dir + "/" + rel; }
  void write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << bytes;
  }

  std::string m_dir;
};

}  // namespace shell::testing_support
