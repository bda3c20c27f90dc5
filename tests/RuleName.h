// Names a parameterised test after its row's `rule` field.
#pragma once

#include <gtest/gtest.h>

#include <string>

struct RuleName {
  template <class T>
  std::string operator()(const testing::TestParamInfo<T>& row) const {
    return std::string(row.param.rule);
  }
};
