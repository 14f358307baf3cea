// Checks that a halt report names a real assertion: its unit, its text, and a line that holds the ASSERT.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "machine/Machine.h"

namespace hearth::test {

inline void expectAssertion(const AssertionReport &report, const std::string &file, const std::string &expression) {
  EXPECT_EQ(report.file, file);
  EXPECT_EQ(report.expression, expression);
  std::ifstream source(std::string(HEARTH_FIRMWARE_SOURCE_DIR) + "/" + file);
  ASSERT_TRUE(source.is_open()) << "no source unit " << file;
  std::string text;
  for (uint64_t line = 0; line < report.line && std::getline(source, text); ++line) {
  }
  EXPECT_NE(report.line, 0u);
  EXPECT_NE(text.find("ASSERT"), std::string::npos) << file << ":" << report.line << " is not an assertion: " << text;
}

}  // namespace hearth::test
