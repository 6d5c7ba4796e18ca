/*
 * A flat list model of the support thread. replace() turns each message map into a Row and merges
 * the new rows into m_rows position by position. It removes surplus rows at the end, signals
 * dataChanged only for rows that differ, and appends any extra rows. Rows that are unchanged keep
 * their delegates, so the view keeps its scroll position.
 */
#include "support_messages.h"

#include "ui/format.h"

int SupportMessages::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent index has no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SupportMessages::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case TextRole:
        return row.text;
    case FromAdminRole:
        return row.fromAdmin;
    case TimeRole:
        return row.time;
    }
    return {};
}

QHash<int, QByteArray> SupportMessages::roleNames() const
{
    return {{TextRole, "text"}, {FromAdminRole, "fromAdmin"}, {TimeRole, "time"}};
}

SupportMessages::Row SupportMessages::rowOf(const QVariant &message)
{
    const QVariantMap m = message.toMap();
    const QVariant text = m.value(QStringLiteral("text"));
    // Only a real `true` marks a staff message; anything else is the user's own.
    const QVariant admin = m.value(QStringLiteral("from_admin"));
    // A null text becomes a null QString, and the "at" value is turned into display text by
    // fmtDate.
    return {text.isNull() ? QString() : text.toString(),
            admin.typeId() == QMetaType::Bool && admin.toBool(),
            fmtDate(m.value(QStringLiteral("at")))};
}

void SupportMessages::replace(const QVariantList &messages)
{
    QList<Row> rows;
    rows.reserve(messages.size());
    for (const QVariant &m : messages)
        rows.append(rowOf(m));

    const int common = int(qMin(rows.size(), m_rows.size()));
    // Shrinking happens before the compare loop so that `common` equals m_rows' size there.
    // Example: with 5 old and 3 new rows, rows 3..4 are removed and rows 0..2 are compared. With 3
    // old and 5 new rows, rows 0..2 are compared and rows 3..4 are inserted.
    if (rows.size() < m_rows.size()) {
        beginRemoveRows({}, common, int(m_rows.size()) - 1);
        m_rows.resize(common);
        endRemoveRows();
    }
    for (int i = 0; i < common; ++i) {
        if (m_rows[i] == rows[i])
            continue;
        m_rows[i] = rows[i];
        // Each changed row gets its own signal, so unchanged neighbours between changed rows are
        // not refreshed.
        Q_EMIT dataChanged(index(i), index(i));
    }
    if (rows.size() > m_rows.size()) {
        beginInsertRows({}, common, int(rows.size()) - 1);
        m_rows.append(rows.mid(common));
        endInsertRows();
    }
}
