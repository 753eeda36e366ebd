#pragma once
// The application's own URL scheme: serves the embedded assets to the web view.
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include <string_view>

#include "app_config/app_context.hpp"

namespace zoravik::shell {

inline constexpr std::string_view kAppScheme = "zoravik";
inline constexpr std::string_view kAppHost = "localhost";

// Must run before the toolkit's application object exists; later calls do nothing.
void register_app_scheme();

// The address of an asset path such as "index.html" or "/index.html".
QUrl app_url(std::string_view asset_path);

// True for a page that is the application's own content.
bool is_app_url(const QUrl& url);

class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  AppSchemeHandler(const config::EmbeddedAssets& assets, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const config::EmbeddedAssets& assets_;
};

}  // namespace zoravik::shell
