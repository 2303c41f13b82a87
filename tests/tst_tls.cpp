#include <QTest>
class TstTls : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TstTls)
#include "tst_tls.moc"
