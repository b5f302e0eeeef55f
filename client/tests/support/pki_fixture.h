#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/pki.h"

namespace corvane::support {

// A fixture whose tests share one PKI, made once for the suite: making keys
// is the slow part of these tests.
template <class Pki = TestPki, class Base = testing::Test>
class PkiFixture : public Base {
protected:
  static void SetUpTestSuite() { s_pki = std::make_unique<Pki>(Pki::generate()); }
  static void TearDownTestSuite() { s_pki.reset(); }
  static const Pki& pki() { return *s_pki; }

private:
  static inline std::unique_ptr<Pki> s_pki;
};

} // namespace corvane::support
