#pragma once
// POST /api/project/export-sf2: stages the regions' samples, writes and
// hard-verifies one SoundFont 2 bank and answers its bytes as a download.
#include <filesystem>
#include <unordered_map>
#include <functional>
#include <string>

#include "api/export/frame/export_steps.hpp"
#include "http/http_core.hpp"
#include "common/value.hpp"
#include "formats/sf2/sf2_writer.hpp"

namespace qm::api {

// The handler, on the validated ExportSF2Payload record. Answers 200 with
// the bank, or fails with HttpError (400/422/500, one-line detail).
http::Response export_project_sf2(const Json& payload);
// The same on a payload the export owns: its regions are taken apart as they
// are staged (see stage_sf2_regions), and the payload is left without them.
http::Response export_project_sf2(Json&& payload);

// The region's sample file: its `absolute_path`, else `sample` below
// `output_dir` (as given, in "Samples", or by its file name). Relative names
// are never looked up without `output_dir`. HttpError 400 "Sample file
// missing: <name>" when nothing is found, 400 "Path is outside allowed
// directories." for a file outside the storage roots and `build_dir`.
std::filesystem::path resolve_region_sample_path(const Json& region, const std::string& output_dir,
                                                 const std::filesystem::path& build_dir);

// The writer records of the regions ("absolute_path", then the region's
// writer fields that are not null, in the writer's order), each staged into
// `build_dir` after the FX bake `fx`: regions with one source file, root key and loop share one
// tagged copy; crossfaded files are tagged in place. Ticks the progress (label
// "SF2") to the regions done as their files are made, and stops with
// ExportCancelled at the next region after a cancel. `sources`, when given,
// points at each region's file as resolve_region_sample_path found it before
// the build folder was made (the files outlive the call); a region the FX
// bake gave no file of its own is staged from it without looking it up
// again.
// `copies_of`, when given, receives each staged copy's path with the path of
// the file it copies (a crossfaded file is none). With it, a fresh build
// folder that no FX bake wrote into and no crossfade will gets no copies at
// all: each copy is only named, and read from the file it names here
// (Sf2WriteOptions::same_audio). Without it every copy is made and tagged.
// `taken`, when given, is `regions` itself, which the caller has done with
// once they are staged: each region whose record is its own fields (no FX
// bake, no crossfade) gives its values to its record and is left null, so
// that a whole bank's regions and records are not held side by side.
Json stage_sf2_regions(const Json& regions, const FxBakeResult& fx, const std::filesystem::path& build_dir,
                       const std::string& output_dir, const std::vector<const std::filesystem::path*>& sources = {},
                       std::unordered_map<std::string, std::string>* copies_of = nullptr, Json* taken = nullptr);

// The bank writer the route calls: write_sf2 unless replaced. No ordinary
// request makes write_sf2 produce a bank the hard verification refuses, so
// tests put in a writer that does, to reach the route's refusal; an empty
// function restores write_sf2.
using Sf2BankWriter = std::function<bool(const std::filesystem::path& output_path, const Json& regions,
                                         const formats::sf2::Sf2WriteOptions& options)>;
void set_sf2_bank_writer_for_testing(Sf2BankWriter writer);

// Binds the export handlers of this library to the route table.
void install_export_routes();

}  // namespace qm::api
