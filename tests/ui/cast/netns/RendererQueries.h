#pragma once

// Asking a real renderer what it does, over SOAP at its AVTransport control address, as any control point
// would: the tests' own view of the renderer, apart from the controller's.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QString>
#include <QTest>
#include <QUrl>

namespace kvr::test {

// The renderer's whole answer to an AVTransport action that takes only InstanceID; empty when none came.
inline QByteArray askRenderer(QNetworkAccessManager& network, const QUrl& control, const QString& action)
{
    const QString service = QStringLiteral("urn:schemas-upnp-org:service:AVTransport:1");
    QNetworkRequest request(control);
    request.setRawHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    request.setRawHeader("SOAPAction", "\"" + (service + QLatin1Char('#') + action).toUtf8() + "\"");
    const QString envelope = QStringLiteral("<?xml version=\"1.0\"?><s:Envelope "
                                            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                                            "<u:%1 xmlns:u=\"%2\"><InstanceID>0</InstanceID></u:%1></s:Body>"
                                            "</s:Envelope>")
                                 .arg(action, service);
    QNetworkReply* reply = network.post(request, envelope.toUtf8());
    const bool finished = QTest::qWaitFor([&] { return reply->isFinished(); }, 30000);
    const QByteArray body = finished ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

// The text of the element name in a SOAP answer; empty when it has none.
inline QString soapValue(const QByteArray& body, const QString& name)
{
    const QRegularExpression element(QStringLiteral("<%1>([^<]*)</%1>").arg(name));
    return element.match(QString::fromUtf8(body)).captured(1);
}

} // namespace kvr::test
