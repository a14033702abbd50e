#pragma once
// TX16Wx instruments by path: a program (POST /api/txprog/load) with the wave
// matrices it names, and a performance (POST /api/txperf/load) whose slots
// name programs. The samples are read where the files name them, nothing is
// copied; the project loader opens ".txprog" files with the same reader.
#include <string>

#include "common/value.hpp"

namespace qm::api {

// The validated TxProgLoadPayload or TxPerfLoadPayload, read once.
struct TxLoadRequest {
  std::string path;  // txprog_path / txperf_path, as sent
  static TxLoadRequest from_json(const Json& payload, const char* path_key);
};

// 404 "TxProg file not found: <path>"; the program's folder allowed and
// handed to the reader; 500 "Failed to parse TxProg file." when the reader
// gives nothing; else the reader's record with map modes. A program without
// regions is answered, not refused.
Json load_txprog_endpoint(const TxLoadRequest& request);

// 404 "TxPerf file not found: <path>"; the performance's folder allowed;
// 500 "Failed to parse TxPerf file." when the reader gives nothing; 422 with
// the report's errors when no slot gave a region or an unresolved one; else
// the reader's record unchanged.
Json load_txperf_endpoint(const TxLoadRequest& request);

// Binds both routes and the project loader's TX16Wx branch.
void install_tx16wx_routes();

}  // namespace qm::api
