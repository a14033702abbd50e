// What a user sees in the audio server's graph while our process plays: a
// client named after this program, not the audio library's "PortAudio".
// A private dummy server of the test's own, so its list holds only us.
#include <gtest/gtest.h>
#include <portaudio.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices/audio_library.hpp"
#include "tests/tools/private_jack_server.hpp"

namespace qm::devices {
namespace {

std::string jack_ports(const std::string& server) {
  const std::string command = "JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=" + server +
                              " timeout 60 jack_lsp 2>/dev/null";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) text += line.data();
    ::pclose(pipe);
  }
  return text;
}

TEST(AudioClient, AStreamShowsInTheServerUnderThisProgramsName) {
  const std::string name = testtools::unique_name("qmclient");
  testtools::sweep_private_jack_files("qmclient");
  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  testtools::PrivateJackServer server(name);
  ASSERT_TRUE(server.up()) << server.error();

  ensure_audio_device_library();
  PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
  ASSERT_GE(jack, 0);
  const PaHostApiInfo* api = Pa_GetHostApiInfo(jack);
  ASSERT_NE(api, nullptr);
  ASSERT_GE(api->defaultOutputDevice, 0);
  PaStreamParameters out{};
  out.device = api->defaultOutputDevice;
  out.channelCount = 2;
  out.sampleFormat = paFloat32;
  out.suggestedLatency = Pa_GetDeviceInfo(out.device)->defaultLowOutputLatency;
  PaStream* stream = nullptr;
  ASSERT_EQ(Pa_OpenStream(&stream, nullptr, &out, 48000, 256, paNoFlag, nullptr, nullptr), paNoError);
  const std::string ports = jack_ports(name);
  Pa_CloseStream(stream);
  EXPECT_NE(ports.find("Quillmere"), std::string::npos) << ports;
  EXPECT_EQ(ports.find("PortAudio"), std::string::npos) << ports;
  ::unsetenv("JACK_DEFAULT_SERVER");
  testtools::sweep_private_jack_files("qmclient");
}

}  // namespace
}  // namespace qm::devices
