#include "PasswordBytes.h"

#include <QTest>

class PasswordBytesTest : public QObject {
    Q_OBJECT

private slots:
    void Bytes_data();
    void Bytes();
};

// Expected bytes are written out by hand from the UTF-8 encoding of the
// composed form.
void PasswordBytesTest::Bytes_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray cafe("caf\xC3\xA9", 5);
    QTest::newRow("composed e-acute") << QString::fromUtf16(u"caf\u00E9") << cafe;
    QTest::newRow("e plus combining acute") << QString::fromUtf16(u"cafe\u0301") << cafe;
    // Composition only, no compatibility folding: the ligature U+FB01 stays
    // itself and does not turn into "fi".
    QTest::newRow("ligature kept")
        << QString::fromUtf16(u"\uFB01") << QByteArray("\xEF\xAC\x81", 3);
    // A character outside the basic plane takes four bytes.
    QTest::newRow("astral") << QString::fromUtf16(u"a\U0001F511")
                            << QByteArray("a\xF0\x9F\x94\x91", 5);
    QTest::newRow("ascii") << QString::fromUtf16(u"Abc 1!") << QByteArray("Abc 1!");
    QTest::newRow("empty") << QString() << QByteArray();
}

void PasswordBytesTest::Bytes() {
    QFETCH(QString, typed);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(PasswordBytes(typed)), expected);
}

QTEST_GUILESS_MAIN(PasswordBytesTest)
#include "PasswordBytesTest.moc"
