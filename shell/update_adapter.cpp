/*
 * Puts one shared Updater behind the UpdateClient interface, so each call from the window goes
 * straight to the matching free function. The adapter holds its reference until its destructor
 * hands it to ShutdownUpdater, which cancels a running worker and waits for it for a limited time.
 */
#include "shell/update_adapter.h"

#include "shell_update_client/shell_update_client.h"

namespace rovuqx::shell {
namespace {

class UpdaterAdapter final : public UpdateClient {
 public:
  explicit UpdaterAdapter(std::shared_ptr<Updater> updater) : updater_(std::move(updater)) {}
  ~UpdaterAdapter() override { ShutdownUpdater(std::move(updater_)); }

  bool IsHandoffReady() const override { return shell::IsHandoffReady(*updater_); }
  bool CommitHandoff() override { return shell::CommitHandoff(*updater_); }
  void CancelHandoff() override { shell::CancelHandoff(*updater_); }
  void HandleUpdateCommand(const std::wstring& command) override { shell::HandleUpdateCommand(updater_, command); }

 private:
  std::shared_ptr<Updater> updater_;
};

}  // namespace

std::unique_ptr<UpdateClient> MakeUpdateClient(HWND window, std::wstring install_root) {
  UpdaterEnvironment environment;
  // CreateUpdater builds its default post function around this number; left at zero, that function
  // would refuse to post.
  environment.post_message = WM_POST_PAGE_JSON;
  return std::make_unique<UpdaterAdapter>(
      CreateUpdater(window, std::move(install_root), CurrentVersion(), std::move(environment)));
}

}  // namespace rovuqx::shell
