// The start-up benchmark's reference: a bare Qt WebEngine page in a window of the program's size,
// shown once the page has loaded (the program shows its window when its page says it is ready).
//   bench_startup_bare_page <url>
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // As the program does; the web engine shares its GL context with the window's.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  view.setWindowTitle(QStringLiteral("bare page"));
  view.resize(960, 600);
  QObject::connect(&view, &QWebEngineView::loadFinished, &view, [&view](bool) { view.show(); });
  view.load(QUrl(QString::fromLocal8Bit(argv[1])));
  return app.exec();
}
