// POST /api/process/trim/batch and its cancel route over HTTP on files made
// by sox: grouping, shared outputs, failures per group and cancellation
// between groups, also while a batch runs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::run;
using test::soxi;

class BatchTrim : public ::testing::Test {
 protected:
  ProcessingServer server;
  fs::path dir() const { return server.work(); }
  // The default file has 4800 silent frames, 14400 of tone and 9600 silent ones at 48 kHz, so
  // there is silence to trim at both ends.
  fs::path tone(const std::string& name, const std::string& seconds = "0.3") const {
    const fs::path p = dir() / name;
    run("sox -D -n -r 48000 -c 2 -b 16 " + q(p) + " synth " + seconds + " sine 440 vol 0.5 pad 0.1 0.2");
    return p;
  }
  ProcessingServer::Reply batch(Json body) const { return server.post("/api/process/trim/batch", body); }
  // `points` is taken by value and filled in, so the caller's object stays as it was. Without
  // points the item carries no region fields at all, which the server may treat differently from
  // null.
  static Json item(const fs::path& p, const std::string& region, Json points = Json::object()) {
    points["sample_path"] = p.string();
    points["region_id"] = region;
    return points;
  }
  // Every requested region must land in exactly one of the four counts, which count regions and
  // not files. The results must also stand in request order, with index i at place i.
  static void expect_counts_add_up(const Json& reply) {
    EXPECT_EQ(reply["trimmed"].get<int>() + reply["unchanged"].get<int>() + reply["failed"].get<int>() +
                  reply["cancelled"].get<int>(),
              reply["requested"].get<int>());
    // The index is checked against the position because callers match results to their regions by
    // it, also when regions of several groups are interleaved.
    for (std::size_t i = 0; i < reply["results"].size(); ++i) EXPECT_EQ(reply["results"][i]["index"], i);
  }
};

TEST_F(BatchTrim, RegionsOfOneFileShareOneTrim) {
  const fs::path a = tone("a.wav"), b = tone("b.wav");
  fs::create_symlink(a, dir() / "a_link.wav");
  // The text passes through "sub", which must exist before the batch runs: the system can resolve
  // "sub/.." only through a real folder.
  const std::string relative_a = (dir() / "sub" / ".." / "a.wav").string();
  fs::create_directory(dir() / "sub");
  // Items 0, 2, 3 and 5 name a.wav in three ways: directly, by a symlink and by a path with "..".
  // They must fall into one group. Their start and end points differ too, but without
  // cut_from_start_point that does not split them.
  auto reply = batch({{"job_id", "six"},
                      {"items",
                       {item(a, "r0", {{"start_point", 10}}), item(b, "r1"), item(dir() / "a_link.wav", "r2"),
                        item(relative_a, "r3", {{"end_point", 99}}), item(b, "r4"), item(a, "r5")}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json& r = reply.body;
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["job_id"], "six");
  EXPECT_EQ(r["requested"], 6);
  EXPECT_EQ(r["sources"], 2);
  // Two files are written, yet all six regions count as trimmed, since each region sharing an
  // output counts for itself.
  EXPECT_EQ(r["trimmed"], 6);
  expect_counts_add_up(r);
  const fs::path out_a = dir() / "a_smart_trim.wav", out_b = dir() / "b_smart_trim.wav";
  // Groups are numbered by the first region that names them, and each lists its members in request
  // order. The source path is the one its first region used.
  EXPECT_EQ(r["outputs"], (Json::array({
                              {{"group_index", 0},
                               {"source_path", a.string()},
                               {"processed_path", out_a.string()},
                               {"indices", {0, 2, 3, 5}},
                               {"region_ids", {"r0", "r2", "r3", "r5"}}},
                              {{"group_index", 1},
                               {"source_path", b.string()},
                               {"processed_path", out_b.string()},
                               {"indices", {1, 4}},
                               {"region_ids", {"r1", "r4"}}},
                          })));
  const Json& third = r["results"][3];
  std::vector<std::string> keys;
  for (const auto& [k, v] : third.items()) keys.push_back(k);
  // The expected keys are in the order of sending, not alphabetical, so this fixes the order as
  // well as the set of fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "region_id", "status", "source_path", "processed_path",
                                            "group_index", "shares_output_with_index", "is_group_lead", "detail",
                                            "trimmed_samples", "trimmed_head", "cut_start_applied", "cut_start_samples",
                                            "cut_end_samples", "new_length", "sample_rate", "channels"}));
  // Each result repeats the path text its own region sent, while the output path is that of the
  // group.
  EXPECT_EQ(third["source_path"], relative_a);
  EXPECT_EQ(third["processed_path"], out_a.string());
  EXPECT_EQ(third["shares_output_with_index"], 0);
  EXPECT_EQ(third["is_group_lead"], false);
  EXPECT_EQ(r["results"][0]["is_group_lead"], true);
  EXPECT_EQ(third["cut_start_applied"], false) << "without the region cut the points take no part";
  EXPECT_EQ(test::file_names_in(dir()),
            (std::vector<std::string>{"a.wav", "a_link.wav", "a_smart_trim.wav", "b.wav", "b_smart_trim.wav", "sub"}));
  // The head silence (0.1 s) is trimmed at the batch's -48 dB.
  EXPECT_GT(third["trimmed_head"].get<int>(), 4000);
}

TEST_F(BatchTrim, CutPointsSplitGroupsWhenCutting) {
  const fs::path a = tone("a.wav");
  Json omitted = item(a, "omitted");
  omitted.erase("start_point");
  // With cutting on, the points become part of the group key. Regions p and q share group 0, r is
  // group 1, the omitted point group 2, the null point group 3, and the one with an end ratio
  // group 4. So "sources" is 5 although there is one file.
  auto reply = batch({{"cut_from_start_point", true},
                      {"items",
                       {item(a, "p", {{"start_point", 100}}), item(a, "q", {{"start_point", 100}}),
                        item(a, "r", {{"start_point", 200}}), omitted, item(a, "null", {{"start_point", nullptr}}),
                        item(a, "ratio", {{"start_point", 100}, {"end_point_ratio", 0.5}})}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["sources"], 5) << "0 and null are different keys";
  EXPECT_EQ(reply.body["outputs"].size(), 5u);
  EXPECT_EQ(reply.body["outputs"][0]["indices"], Json::array({0, 1}));
  EXPECT_EQ(reply.body["results"][2]["cut_start_samples"], 200);
  EXPECT_EQ(reply.body["results"][3]["group_index"], 2);
  EXPECT_EQ(reply.body["results"][4]["group_index"], 3);
  expect_counts_add_up(reply.body);
}

TEST_F(BatchTrim, FailuresAndUnchangedResultsStayInTheirGroups) {
  const fs::path a = tone("a.wav");
  const fs::path silent = dir() / "silent.wav";
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(silent) + " trim 0 0.1");
  const fs::path gone = dir() / "gone.wav";
  // The missing file is named first and last, so regions 0 and 3 form one group with two others
  // between them. Its failure must reach both of its regions and stop neither of the other groups.
  auto reply = batch({{"items", {item(gone, "x"), item(silent, "s"), item(a, "a"), item(gone, "y")}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json& r = reply.body;
  EXPECT_EQ(r["status"], "completed");
  // One missing file gives two failures, since counts are per region: 2 failed, 1 unchanged and 1
  // trimmed make up the 4 requested.
  EXPECT_EQ(r["failed"], 2);
  EXPECT_EQ(r["unchanged"], 1);
  EXPECT_EQ(r["trimmed"], 1);
  expect_counts_add_up(r);
  EXPECT_EQ(r["results"][0]["status"], "error");
  EXPECT_EQ(r["results"][0]["detail"].get<std::string>().rfind("Audio file not found", 0), 0u) << r["results"][0];
  EXPECT_EQ(r["results"][3]["detail"], r["results"][0]["detail"]);
  EXPECT_EQ(r["results"][3]["shares_output_with_index"], 0);
  EXPECT_EQ(r["results"][1]["status"], "all_silence");
  // For a silent source the path field is present and null, while the measures of a written file,
  // such as new_length, are left out entirely.
  EXPECT_EQ(r["results"][1]["processed_path"], nullptr);
  EXPECT_FALSE(r["results"][1].contains("new_length"));
  // Only a group that wrote a file is listed, so neither the failed nor the silent group appears
  // here.
  EXPECT_EQ(r["outputs"].size(), 1u);

  // An empty batch is an error of the request, not a completed batch with zero regions.
  auto empty = batch({{"items", Json::array()}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["detail"], "No regions supplied.");
}

TEST_F(BatchTrim, ACancelBeforeTheBatchStopsEveryGroup) {
  const fs::path a = tone("a.wav"), b = tone("b.wav");
  // No batch with this id exists yet. The cancel is accepted all the same and remembered, so that
  // a cancel which overtakes its batch still takes effect.
  auto cancel = server.post("/api/process/trim/batch/cancel", {{"job_id", "early"}});
  ASSERT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, (Json{{"ok", true}, {"job_id", "early"}}));
  auto reply = batch({{"job_id", "early"}, {"items", {item(a, "a"), item(b, "b"), item(a, "a2")}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["status"], "cancelled");
  // The sources are counted even though nothing ran: grouping comes before the first look at the
  // cancel mark. Three regions of two files are cancelled.
  EXPECT_EQ(reply.body["sources"], 2);
  EXPECT_EQ(reply.body["cancelled"], 3);
  EXPECT_EQ(reply.body["outputs"], Json::array());
  // A cancelled region has no group, so its index is -1 and it stands alone: it shares with itself
  // and is its own lead, even "a2", which names the same file as "a".
  for (const Json& e : reply.body["results"]) {
    EXPECT_EQ(e["group_index"], -1);
    EXPECT_EQ(e["shares_output_with_index"], e["index"]);
    EXPECT_EQ(e["is_group_lead"], true);
  }
  EXPECT_FALSE(app::batch_trim_cancels().is_cancelled("early")) << "the batch clears its mark";
  // The same id can be used again only because the mark was cleared; a mark left over would cancel
  // this batch before its first group.
  auto again = batch({{"job_id", "early"}, {"items", {item(a, "a")}}});
  EXPECT_EQ(again.body["status"], "completed");

  // Without a job id a batch cannot be cancelled, even by an empty id.
  server.post("/api/process/trim/batch/cancel", {{"job_id", ""}});
  auto anonymous = batch({{"job_id", ""}, {"items", {item(b, "b")}}});
  EXPECT_EQ(anonymous.body["status"], "completed");
}

TEST_F(BatchTrim, ACancelWhileRunningLetsTheCurrentGroupFinish) {
  std::vector<fs::path> files;
  // Six files of 20 s, each cut through trim_anywhere, make the batch long enough for a cancel to
  // arrive while groups are still waiting.
  for (int i = 0; i < 6; ++i) files.push_back(tone("long" + std::to_string(i) + ".wav", "20"));
  Json items = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i) items.push_back(item(files[i], "r" + std::to_string(i)));
  // The post blocks until the batch ends, so it needs its own thread. The lambda refers to
  // `items`, which is declared before the future and so outlives it; the future's destructor waits
  // for the thread.
  auto running = std::async(std::launch::async, [&] {
    return batch({{"job_id", "busy"}, {"trim_anywhere", true}, {"items", items}});
  });
  // The first group's output name is claimed when its trim writes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Once the file exists, group 0 is past the point where a cancel could stop it. The 60 s limit
  // keeps a batch that never writes from hanging the test; the checks below then fail instead.
  while (!fs::exists(dir() / "long0_smart_trim.wav") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto cancel = server.post("/api/process/trim/batch/cancel", {{"job_id", "busy"}});
  EXPECT_EQ(cancel.status, 200) << "the cancel is served while the batch runs";
  const auto reply = running.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json& r = reply.body;
  EXPECT_EQ(r["status"], "cancelled");
  // Timing decides how many groups finish, so only the bounds are fixed: at least the first one
  // done and at least one cancelled.
  EXPECT_GE(r["trimmed"].get<int>(), 1);
  EXPECT_GE(r["cancelled"].get<int>(), 1);
  expect_counts_add_up(r);
  // Finished groups come first and keep their files; later ones never ran.
  const int done = r["trimmed"];
  // Each file is its own group, so the number of trimmed regions is also the number of finished
  // files. With done = 2, long0 and long1 succeed and have outputs, while long2 to long5 are
  // cancelled and have none.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r["results"][i]["status"], i < done ? "success" : "cancelled");
    EXPECT_EQ(fs::exists(dir() / ("long" + std::to_string(i) + "_smart_trim.wav")), i < done);
  }
  // The cancel may arrive while the first output is still being written, so its length on disk is
  // compared with the reported one to show that the file is complete.
  EXPECT_EQ(soxi(dir() / "long0_smart_trim.wav", "-s"), std::to_string(r["results"][0]["new_length"].get<int>()));
}

}  // namespace
}  // namespace qm::api
