// Test helper: waits for a go file, then runs one change of the conversation files:
// change_once <go file> save|restore|copy|delete_turn|delete_record <arguments as JSON>.
// Prints the result as one line of JSON, or "error <message>" for a refusal; exits 0.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "code/dialogue_recall/dialogue_recall.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "code/dialogue_vault/dialogue_vault.h"

using namespace rovuqx;

int main(int argc, char** argv) {
  const std::vector<std::string> argument = process::arguments(argc, argv);  // UTF-8 on Windows too
  if (argument.size() != 4) return 2;
  const std::filesystem::path go = files::path_from_utf8(argument[1]);
  const std::string op = argument[2];
  const Json args = json::parse(argument[3]);
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    Json result;
    if (op == "save") {
      result = dialogue_vault::save(args["document"], args["messages"], args["expected"]);
    } else if (op == "restore") {
      result = dialogue_recall::restore(args["id"], args["document"].get<std::string>());
    } else if (op == "copy") {
      result = dialogue_recall::copy_to_document(args["id"], args["document"]);
    } else if (op == "delete_turn") {
      result = dialogue_recall::delete_turn(args["document"], args["start"], args["expected"]);
    } else if (op == "delete_record") {
      result = dialogue_recall::delete_record(args["id"], args["expected"]);
    } else {
      return 2;
    }
    std::cout << json::dumps(result, {.ensure_ascii = false}) << std::endl;
  } catch (const ValueError& error) {
    std::cout << "error " << error.what() << std::endl;
  }
  return 0;
}
