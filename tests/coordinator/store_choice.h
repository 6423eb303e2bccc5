// The engine a suite runs against: SQLite in a file of the test's folder, or, when the
// environment says VELMOR_TEST_STORE=postgresql, a fresh database of a throwaway PostgreSQL
// server (one per test process). CTest runs the coordinator suite both ways.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "coordinator/store.h"
#include "support/postgres_cluster.h"

namespace velmor::coordinator::testing {

inline bool TestsPostgres() {
  const char* v = std::getenv("VELMOR_TEST_STORE");
  return v && std::string(v) == "postgresql";
}

// Why the chosen engine cannot run here (PostgreSQL missing), or empty.
inline std::string StoreMissing() {
  return TestsPostgres() ? PostgresCluster::MissingPrerequisite() : std::string();
}

inline core::Result<StoreConfig> TestStoreConfig(const std::string& dir) {
  StoreConfig config;
  config.path = dir + "/coordinator.db";
  if (!TestsPostgres()) return config;
  auto cluster = SharedPostgresCluster();
  if (!cluster) return cluster.error();
  auto connection = (*cluster)->CreateDatabase();
  if (!connection) return connection.error();
  config.engine = "postgresql";
  config.postgres.connection = *connection;
  config.postgres.connections = 4;
  return config;
}

}  // namespace velmor::coordinator::testing
