#pragma once

// Names a parameterised case after its table row, so that a failure says
// which row failed.

#include <gtest/gtest.h>

#include <string>

namespace hestrovane::support {

/// Names a parameterised case after the `name` of its table row.
template <class Row>
std::string CaseName(const testing::TestParamInfo<Row>& row) {
  return row.param.name;
}

}  // namespace hestrovane::support
