#pragma once

#include <QAbstractListModel>
#include <QQmlEngine>
#include <QVariantList>

// The support thread as rows for the chat list. A new answer updates the rows in place, so a
// reload that brings the same messages leaves the list and its scroll position alone.
class SupportMessages : public QAbstractListModel
{
    Q_OBJECT
    QML_ANONYMOUS

public:
    enum Role { TextRole = Qt::UserRole + 1, FromAdminRole, TimeRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Takes the `messages` of a `/me/support` answer, in the service's order.
    void replace(const QVariantList &messages);

private:
    struct Row {
        QString text;
        bool fromAdmin = false;
        QString time;
        bool operator==(const Row &) const = default;
    };
    static Row rowOf(const QVariant &message);

    QList<Row> m_rows;
};
