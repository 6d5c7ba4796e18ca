/*
 * Checks SupportMessages, a list model filled by replace() from message maps. It covers the roles
 * the model exposes, how the staff flag and time are read, and that a repeated reload edits rows
 * in place instead of resetting. A QAbstractItemModelTester watches each model and checks that its
 * signals and indexes stay consistent as rows change.
 */
#include "screens/support/support_messages.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

namespace
{

// Leaves out from_admin and at when no value is given, so a message can lack either key.
QVariantMap msg(const QString &text, const QVariant &fromAdmin = {}, const QVariant &at = {})
{
    QVariantMap m{{QStringLiteral("text"), text}};
    if (fromAdmin.isValid())
        m.insert(QStringLiteral("from_admin"), fromAdmin);
    if (at.isValid())
        m.insert(QStringLiteral("at"), at);
    return m;
}

} // namespace

class TestSupportMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rowsFollowTheAnswer()
    {
        SupportMessages model;
        QAbstractItemModelTester tester(&model);
        model.replace({msg("hello"), msg("hi there", true, "2025-03-05T14:30:00"),
                       msg("x", QStringLiteral("true")), msg("y", 1)});
        QCOMPARE(model.rowCount(), 4);
        const auto at = [&](int row, int role) { return model.data(model.index(row), role); };
        QCOMPARE(at(0, SupportMessages::TextRole).toString(), QStringLiteral("hello"));
        QCOMPARE(at(0, SupportMessages::FromAdminRole).toBool(), false);
        QCOMPARE(at(0, SupportMessages::TimeRole).toString(), QStringLiteral("-"));
        QCOMPARE(at(1, SupportMessages::FromAdminRole).toBool(), true);
        // The ISO time is shown as the date and hours:minutes; a message without at shows a dash
        // instead.
        QCOMPARE(at(1, SupportMessages::TimeRole).toString(), QStringLiteral("2025-03-05 14:30"));
        // Only a real boolean true marks staff; anything else is the user's own message.
        QCOMPARE(at(2, SupportMessages::FromAdminRole).toBool(), false);
        QCOMPARE(at(3, SupportMessages::FromAdminRole).toBool(), false);
    }

    // A reload with the same messages must not reset the list (that would move the scroll
    // position); new messages are appended, vanished ones removed.
    void reloadUpdatesInPlace()
    {
        SupportMessages model;
        QAbstractItemModelTester tester(&model);
        model.replace({msg("a"), msg("b")});
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        model.replace({msg("a"), msg("b")});
        QCOMPARE(resets.count() + inserted.count() + removed.count() + changed.count(), 0);

        model.replace({msg("a"), msg("b"), msg("c", true)});
        QCOMPARE(inserted.count(), 1);
        // The rowsInserted arguments are parent, first and last, and first is 2, the appended row.
        QCOMPARE(inserted.at(0).at(1).toInt(), 2);
        QCOMPARE(model.rowCount(), 3);

        // Changing b to B and dropping c gives one dataChanged for row 1 and one removal, still
        // without a reset.
        model.replace({msg("a"), msg("B")});
        QCOMPARE(removed.count(), 1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(model.data(model.index(1), SupportMessages::TextRole).toString(),
                 QStringLiteral("B"));
        QCOMPARE(resets.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSupportMessages)
#include "tst_support_messages.moc"
