#pragma once
// A host with scripted files, command outputs, kernel release and registry, recording the
// commands it was asked to run.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/hostprobe.hpp"

namespace tavik::testing {

class FakeProbe : public HostProbe {
public:
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> commands;  // argv joined by " " -> stdout (exit 0)
    std::string release = "6.1.0-13-amd64";
    bool registry = false;
    std::map<std::string, std::string> registry_values;  // "key\\value name" -> data
    std::vector<std::string> ran;

    std::optional<std::string> read_file(const std::string& path) override {
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        ran.push_back(line);
        auto it = commands.find(line);
        if (it == commands.end()) return std::nullopt;
        return it->second;
    }
    std::string kernel_release() override { return release; }
    bool registry_available() override { return registry; }
    std::optional<std::string> registry_read(const std::string& key, const std::string& name) override {
        auto it = registry_values.find(key + "\\" + name);
        if (it == registry_values.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace tavik::testing
