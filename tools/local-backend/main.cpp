// vexa-local-backend: a VEXA backend stand-in on 127.0.0.1 with a few
// filmmaking tools and a playbook, for trying vexa-mcp by hand:
//
//   vexa-local-backend --port 8787 --api-key demo-key
//   VEXA_API_URL=http://127.0.0.1:8787 VEXA_API_KEY=demo-key vexa-mcp
//
// It runs until interrupted (Ctrl+C), terminated, or, when its standard input
// is not a terminal, until that input closes, so a parent process can end it
// by closing the pipe.
#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/platform/signals.h"
#include "shared/platform/stdio.h"
#include "testing/fake_backend.h"

namespace {

using json = nlohmann::json;
using vexa::testing::FakeBackend;
using vexa::testing::FakeTool;
using vexa::testing::Reply;
using vexa::testing::TextResult;

constexpr std::string_view kUsage =
    "Usage: vexa-local-backend [--port N] [--api-key KEY] [--exit-on-eof]\n"
    "\n"
    "Serves a stand-in VEXA backend on 127.0.0.1 with demo filmmaking tools\n"
    "until interrupted (Ctrl+C) or terminated.\n"
    "  --port N        port to listen on (default 0: any free port)\n"
    "  --api-key KEY   API key to accept in x-api-key (default demo-key)\n"
    "  --exit-on-eof   also stop when standard input ends, so that a parent\n"
    "                  holding a pipe to it can never leave it behind\n";

constexpr const char* kPlaybook =
    "VEXA playbook v2026.1 for AI assistants (local demo)\n"
    "Everything above the divider is for the server, not for you.\n"
    "=== DIVIDER — PAYLOAD BEGINS ===\n"
    "You help filmmakers plan productions in VEXA.\n"
    "\n"
    "Rules:\n"
    "1. Call list_projects before anything else, and work inside the project the user names.\n"
    "2. Create scenes with create_scene, then add shots in story order with add_shot.\n"
    "3. Describe characters with describe_character before writing their dialogue.\n"
    "4. Ask before calling render_preview: previews use the user's render minutes.\n"
    "5. Never invent ids: use the ids the tools return.\n";

// The demo's state: scenes and shots made during this run.
class studio {
 public:
  Reply ListProjects(const json& args) {
    std::string status = args.value("status", "active");
    json projects = json::array();
    for (const auto& p : kProjects) {
      if (status == "all" || p.at("status") == status) projects.push_back(p);
    }
    return Reply::Result(content(json{{"projects", projects}}));
  }

  Reply CreateScene(const json& args) {
    std::string project = args.value("project_id", "");
    std::string heading = args.value("heading", "");
    if (!knownProject(project)) return Reply::Result(TextResult("Unknown project_id \"" + project + "\".", true));
    if (heading.empty()) return Reply::Result(TextResult("heading is required, e.g. \"EXT. HARBOUR - NIGHT\".", true));
    std::lock_guard lock(mu_);
    std::string id = "sc-" + std::to_string(++nextScene_);
    json scene = {{"scene_id", id},
                  {"project_id", project},
                  {"heading", heading},
                  {"synopsis", args.value("synopsis", "")},
                  {"shots", 0}};
    scenes_[id] = scene;
    return Reply::Result(content(scene));
  }

  Reply AddShot(const json& args) {
    std::string scene_id = args.value("scene_id", "");
    std::lock_guard lock(mu_);
    auto it = scenes_.find(scene_id);
    if (it == scenes_.end()) {
      return Reply::Result(TextResult("Unknown scene_id \"" + scene_id + "\". Create the scene first.", true));
    }
    int number = it->second["shots"].get<int>() + 1;
    it->second["shots"] = number;
    json shot = {{"shot_id", scene_id + "-sh" + std::to_string(number)},
                 {"scene_id", scene_id},
                 {"number", number},
                 {"framing", args.value("framing", "medium")},
                 {"lens_mm", args.value("lens_mm", 35)},
                 {"movement", args.value("movement", "static")},
                 {"description", args.value("description", "")}};
    return Reply::Result(content(shot));
  }

  Reply DescribeCharacter(const json& args) {
    std::string name = args.value("name", "");
    if (name.empty()) return Reply::Result(TextResult("name is required.", true));
    json character = {{"name", name},
                      {"role", args.value("role", "supporting")},
                      {"age", args.value("age", 35)},
                      {"look", "weathered wool coat, paint-stained hands, a brass compass on a cord"},
                      {"voice", "low and unhurried; answers questions with questions"},
                      {"arc", "from keeping the harbour's secret to telling it"}};
    return Reply::Result(content(character));
  }

  Reply RenderPreview(const json& args) {
    std::string scene_id = args.value("scene_id", "");
    {
      std::lock_guard lock(mu_);
      if (scenes_.count(scene_id) == 0) {
        return Reply::Result(TextResult("Unknown scene_id \"" + scene_id + "\".", true));
      }
    }
    std::string quality = args.value("quality", "draft");
    json render = {{"render_id", "rn-" + std::to_string(++nextRender_)},
                   {"scene_id", scene_id},
                   {"quality", quality},
                   {"status", "queued"},
                   {"estimated_seconds", quality == "final" ? 540 : 45},
                   {"preview_url", "http://127.0.0.1/renders/" + scene_id + ".mp4"}};
    return Reply::Result(content(render));
  }

 private:
  // A tool result whose text is the JSON of `value`, as the backend's tools answer.
  static std::string content(const json& value) { return TextResult(value.dump(2)); }

  bool knownProject(const std::string& id) const {
    for (const auto& p : kProjects) {
      if (p.at("project_id") == id) return true;
    }
    return false;
  }

  inline static const std::vector<json> kProjects = {
      {{"project_id", "pr-harbour"}, {"title", "The Harbour Keeper"}, {"format", "short"}, {"status", "active"}},
      {{"project_id", "pr-neon"}, {"title", "Neon Orchard"}, {"format", "feature"}, {"status", "active"}},
      {{"project_id", "pr-salt"}, {"title", "Salt Lines"}, {"format", "documentary"}, {"status", "archived"}},
  };

  std::mutex mu_;
  std::map<std::string, json> scenes_;
  int nextScene_ = 0;
  std::atomic<int> nextRender_{0};
};

std::vector<FakeTool> demoTools(studio& studio) {
  return {
      {"list_projects", "List the user's VEXA film projects.",
       R"({"type":"object","properties":{"status":{"type":"string","enum":["active","archived","all"],)"
       R"("description":"Which projects to list (default active)."}}})",
       [&studio](const json& a) { return studio.ListProjects(a); }},
      {"create_scene", "Create a scene in a project.",
       R"({"type":"object","properties":{"project_id":{"type":"string"},)"
       R"("heading":{"type":"string","description":"Slug line, e.g. INT. LIGHTHOUSE - DAWN"},)"
       R"("synopsis":{"type":"string"}},"required":["project_id","heading"]})",
       [&studio](const json& a) { return studio.CreateScene(a); }},
      {"add_shot", "Add the next shot to a scene.",
       R"({"type":"object","properties":{"scene_id":{"type":"string"},)"
       R"("framing":{"type":"string","enum":["extreme wide","wide","medium","close-up","extreme close-up"]},)"
       R"("lens_mm":{"type":"integer","minimum":8,"maximum":300},)"
       R"("movement":{"type":"string","enum":["static","pan","tilt","dolly","handheld","crane"]},)"
       R"("description":{"type":"string"}},"required":["scene_id","framing"]})",
       [&studio](const json& a) { return studio.AddShot(a); }},
      {"describe_character", "Write a character sheet: look, voice and arc.",
       R"({"type":"object","properties":{"name":{"type":"string"},)"
       R"("role":{"type":"string","enum":["lead","supporting","cameo"]},"age":{"type":"integer"}},)"
       R"("required":["name"]})",
       [&studio](const json& a) { return studio.DescribeCharacter(a); }},
      {"render_preview", "Queue a preview render of a scene (uses render minutes).",
       R"({"type":"object","properties":{"scene_id":{"type":"string"},)"
       R"("quality":{"type":"string","enum":["draft","final"]}},"required":["scene_id"]})",
       [&studio](const json& a) { return studio.RenderPreview(a); }},
  };
}

struct args {
  int Port = 0;
  std::string APIKey = "demo-key";
  bool ExitOnEOF = false;
};

// Accepts "--flag value" and "--flag=value", with one or two dashes.
bool parseArgs(int argc, char** argv, args* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      *error = "";
      return false;
    }
    std::string_view name = arg;
    while (name.starts_with("-")) name.remove_prefix(1);
    if (name == "exit-on-eof") {
      out->ExitOnEOF = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "port" && name != "api-key") {
      *error = "unknown flag " + std::string(arg);
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        *error = "flag needs a value: " + std::string(arg);
        return false;
      }
      value = argv[++i];
    }
    if (name == "port") {
      int port = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || p != value.data() + value.size() || port < 0 || port > 65535) {
        *error = "invalid port " + value;
        return false;
      }
      out->Port = port;
    } else {
      if (value.empty()) {
        *error = "--api-key must not be empty";
        return false;
      }
      out->APIKey = value;
    }
  }
  return true;
}

void err(const std::string& text) { (void)vexa::platform::WriteStderr(text); }

}  // namespace

int main(int argc, char** argv) {
  args args;
  std::string error;
  if (!parseArgs(argc, argv, &args, &error)) {
    if (error.empty()) {
      (void)vexa::platform::WriteStdout(kUsage);
      return 0;
    }
    err("vexa-local-backend: " + error + "\n" + std::string(kUsage));
    return 2;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  };

  studio studio;
  FakeBackend::Options options;
  options.Port = args.Port;
  options.APIKey = args.APIKey;
  options.Threads = 64;
  options.RecordRequests = false;
  options.Observer = [](const vexa::testing::RecordedRequest& r) {
    std::string line = "vexa-local-backend: " + r.Method + " " + r.Path;
    if (!r.RPCMethod.empty()) line += " " + r.RPCMethod;
    err(line + "\n");
  };
  FakeBackend backend(options);
  if (backend.Port() <= 0) {
    err("vexa-local-backend: could not listen on 127.0.0.1:" + std::to_string(args.Port) + "\n");
    return 1;
  }
  backend.SetTools(demoTools(studio));
  vexa::testing::PlaybookReply playbook;
  playbook.Version = "2026.1-local";
  playbook.Content = kPlaybook;
  backend.SetPlaybook(playbook);

  vexa::platform::InterruptWatch watch(finish);
  if (args.ExitOnEOF) {
    // Ends the run when the parent closes our input. Left running at exit: it
    // may still be blocked in a read.
    std::thread([finish] {
      char buf[4096];
      for (;;) {
        auto n = vexa::platform::ReadStdin(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      finish();
    }).detach();
  }

  (void)vexa::platform::WriteStdout("vexa-local-backend listening on " + backend.URL() + "\n");
  // Only the well-known demo key is echoed; a key of the user's own stays unprinted.
  err(std::string("vexa-local-backend: accepting ") +
      (args.APIKey == "demo-key" ? "x-api-key demo-key" : "the x-api-key given with --api-key") +
      "; stop with Ctrl+C\n");

  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  lock.unlock();
  backend.Stop();
  return 0;
}
