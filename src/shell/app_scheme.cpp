/*
 * Registers the application's URL scheme, builds addresses under it, and serves requests on it
 * from the embedded assets. Each request is answered with the asset stored under the requested
 * URL's path, labelled with a content type chosen by file extension.
 */
#include "shell/app_scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <string>

namespace zoravik::shell {
namespace {

QByteArray mime_type_for(std::string_view path) {
  const auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
  // The match is case-sensitive, so ".HTML" gets the octet-stream fallback.
  if (ends_with(".html") || ends_with(".htm")) return "text/html";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".json")) return "application/json";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

void register_app_scheme() {
  const QByteArray name(kAppScheme.data(), static_cast<qsizetype>(kAppScheme.size()));
  // Comparing names makes any call after the scheme is registered return without registering it
  // again.
  if (QWebEngineUrlScheme::schemeByName(name).name() == name) return;
  QWebEngineUrlScheme scheme(name);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl app_url(std::string_view asset_path) {
  std::string path(asset_path);
  // "index.html" becomes "/index.html", the same form the handler later reads back from the
  // request URL's path.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  QUrl url;
  url.setScheme(QString::fromUtf8(kAppScheme.data(), static_cast<qsizetype>(kAppScheme.size())));
  url.setHost(QString::fromUtf8(kAppHost.data(), static_cast<qsizetype>(kAppHost.size())));
  url.setPath(QString::fromStdString(path));
  return url;
}

bool is_app_url(const QUrl& url) {
  // Only the scheme is compared; the host is not checked.
  return url.scheme().toStdString() == kAppScheme;
}

AppSchemeHandler::AppSchemeHandler(const config::EmbeddedAssets& assets, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const std::string path = job->requestUrl().path().toStdString();
  auto bytes = assets_.get(path);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QBuffer(job);  // owned by the job
  // The asset's bytes are copied into the buffer.
  body->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
  body->open(QIODevice::ReadOnly);
  job->reply(mime_type_for(path), body);
}

}  // namespace zoravik::shell
