#pragma once

#include <string>

#include <gtest/gtest.h>

namespace hestrovane::it {

/// Names a parameterised case after the `name` of its table row.
template <class Row>
std::string CaseName(const testing::TestParamInfo<Row>& row) {
  return row.param.name;
}

}  // namespace hestrovane::it
