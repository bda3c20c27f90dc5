#!/usr/bin/env python3
"""Writes data/samples.jsonl: notifications invented for Merrowin, one record
line each, for `merrowin replay --samples` and `merrowin check`: every kind a
listener must survive (tests/relay/SamplesTest.cpp names them).

Each body is form-encoded as the payment service sends it (a blank as "+",
every other byte outside A-Z a-z 0-9 - . _ * as %XX of the value's bytes in
its declared charset), and `params` is that body decoded again. Run it from
anywhere; it rewrites the file next to it.
"""
import hashlib
import json
import pathlib

HINT = ("The payment service will answer INVALID for this notification: "
        "it is a sample written for Merrowin, and the service never sent it.")
SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._*")

MEMO = ("Please leave the parcel with the neighbour at number 14 if nobody answers; "
        "the bell is broken, knock twice. The mug is a present, so no invoice in the box please, "
        "and if the blue glaze is out of stock the green one will do. We are away from the 28th "
        "until the 3rd, so anything after Christmas can wait until we are back. Thank you for the "
        "quick replies last time, and a happy new year to the whole workshop from all of us here "
        "in Brampton Lane.")


CUSTOM_255 = ("order=2071;gift=yes;wrap=kraft;note=" +
              "For Grandma, with love from all of us. " * 6)[:255]


def encode(value, charset):
    out = []
    for b in value.encode(charset):
        if b == 0x20:
            out.append("+")
        elif b in SAFE:
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def ids(n):
    h = hashlib.sha256(("merrowin sample %d" % n).encode()).hexdigest().upper()
    return {
        "txn_id": "7M" + h[:15],
        "ipn_track_id": h[15:28].lower(),
        "verify_sign": "MrwSample" + h[28:60],
    }


def common(n, charset):
    i = ids(n)
    return [
        ("charset", charset),
        ("test_ipn", "1"),
        ("notify_version", "3.9"),
        ("receiver_email", "shop@example.com"),
        ("receiver_id", "EXAMPLESHOP01"),
        ("residence_country", "GB"),
        ("ipn_track_id", i["ipn_track_id"]),
        ("verify_sign", i["verify_sign"]),
    ]


def payer(first, last, email, payer_id):
    return [("first_name", first), ("last_name", last), ("payer_email", email),
            ("payer_id", payer_id), ("payer_status", "verified")]


def samples():
    s = []

    # 1: a web payment; "+" for blanks in the date, "%2B" in the e-mail, windows-1252 accents.
    n = 1
    s.append(("2026-12-24T09:15:02.123Z", "windows-1252", [
        ("txn_type", "web_accept"), ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "10:15:02 Dec 24, 2026 PST"), ("txn_id", ids(n)["txn_id"]),
        ("mc_gross", "18.50"), ("mc_fee", "0.83"), ("mc_currency", "GBP"),
        ("item_name", "Blue ceramic mug"), ("item_number", "MUG-BL-01"), ("quantity", "1"),
    ] + payer("Renée", "Lefèvre", "buyer+test@example.com", "BUYERRENEE01") + [
        ("address_street", "3 rue de l'Église"), ("address_city", "Besançon"),
        ("address_country_code", "FR"),
    ] + common(n, "windows-1252")))

    # 2: a cart of three items, UTF-8 accents.
    n = 2
    s.append(("2026-12-24T09:16:40.007Z", "UTF-8", [
        ("txn_type", "cart"), ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "10:16:39 Dec 24, 2026 PST"), ("txn_id", ids(n)["txn_id"]),
        ("num_cart_items", "3"),
        ("item_name1", "Linen tea towel"), ("item_number1", "TT-01"), ("quantity1", "2"), ("mc_gross_1", "12.00"),
        ("item_name2", "Oak spoon"), ("item_number2", "SP-02"), ("quantity2", "1"), ("mc_gross_2", "7.50"),
        ("item_name3", "Crème brûlée dish"), ("item_number3", "DS-03"), ("quantity3", "4"), ("mc_gross_3", "22.00"),
        ("mc_shipping", "4.95"), ("mc_gross", "46.45"), ("mc_currency", "EUR"),
    ] + payer("José", "Müller", "jose.muller@example.net", "BUYERJOSE002") + [
        ("address_city", "München"), ("address_country_code", "DE"),
    ] + common(n, "UTF-8")))

    # 3: a refund of the first payment.
    n = 3
    s.append(("2026-12-24T09:31:12.500Z", "windows-1252", [
        ("payment_status", "Refunded"), ("reason_code", "refund"),
        ("payment_date", "10:31:11 Dec 24, 2026 PST"), ("txn_id", ids(n)["txn_id"]),
        ("parent_txn_id", ids(1)["txn_id"]),
        ("mc_gross", "-18.50"), ("mc_fee", "-0.83"), ("mc_currency", "GBP"),
        ("item_name", "Blue ceramic mug"),
    ] + payer("Renée", "Lefèvre", "buyer+test@example.com", "BUYERRENEE01") + common(n, "windows-1252")))

    # 4: a subscription sign-up.
    n = 4
    s.append(("2026-12-24T09:40:00.000Z", "UTF-8", [
        ("txn_type", "subscr_signup"), ("subscr_id", "I-SAMPLE4SUBSCR"),
        ("subscr_date", "10:39:58 Dec 24, 2026 PST"),
        ("period3", "1 M"), ("amount3", "9.99"), ("mc_amount3", "9.99"), ("recurring", "1"),
        ("reattempt", "1"), ("mc_currency", "USD"), ("item_name", "Monthly seed box"),
    ] + payer("Ama", "Mensah", "ama+seeds@example.com", "BUYERAMA0004") + common(n, "UTF-8")))

    # 5: the subscription's first payment.
    n = 5
    s.append(("2026-12-24T09:40:03.250Z", "UTF-8", [
        ("txn_type", "subscr_payment"), ("subscr_id", "I-SAMPLE4SUBSCR"),
        ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "10:40:01 Dec 24, 2026 PST"), ("txn_id", ids(n)["txn_id"]),
        ("mc_gross", "9.99"), ("mc_fee", "0.59"), ("mc_currency", "USD"), ("item_name", "Monthly seed box"),
    ] + payer("Ama", "Mensah", "ama+seeds@example.com", "BUYERAMA0004") + common(n, "UTF-8")))

    # 6: an e-check, pending until it clears.
    n = 6
    s.append(("2026-12-24T10:02:45.901Z", "windows-1252", [
        ("txn_type", "web_accept"), ("payment_status", "Pending"), ("pending_reason", "echeck"),
        ("payment_type", "echeck"), ("payment_date", "11:02:44 Dec 24, 2026 PST"),
        ("txn_id", ids(n)["txn_id"]), ("mc_gross", "120.00"), ("mc_currency", "USD"),
        ("item_name", "Walnut side table"), ("item_number", "TB-W-07"),
    ] + payer("Sam", "O'Neill", "sam.oneill@example.net", "BUYERSAM0006") + common(n, "windows-1252")))

    # 7: a dispute opened on the cart.
    n = 7
    s.append(("2026-12-24T10:20:18.040Z", "UTF-8", [
        ("txn_type", "new_case"), ("case_type", "dispute"), ("case_id", "PP-D-SAMPLE7"),
        ("reason_code", "non_receipt"), ("case_creation_date", "11:20:16 Dec 24, 2026 PST"),
        ("txn_id", ids(2)["txn_id"]), ("mc_gross", "46.45"), ("mc_currency", "EUR"),
    ] + payer("José", "Müller", "jose.muller@example.net", "BUYERJOSE002") + common(n, "UTF-8")))

    # 8: an express checkout with a long memo and a custom field holding "&" and "=".
    n = 8
    s.append(("2026-12-24T10:45:59.999Z", "windows-1252", [
        ("txn_type", "express_checkout"), ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "11:45:58 Dec 24, 2026 PST"), ("txn_id", ids(n)["txn_id"]),
        ("mc_gross", "31.00"), ("mc_currency", "GBP"), ("item_name", "Mug and saucer set"),
        ("memo", MEMO), ("custom", "order=1042&coupon=WINTER&note=a=b"),
        ("invoice", "INV-2026-1042"),
    ] + payer("Hannah", "Brooks", "hannah.brooks@example.com", "BUYERHANNAH8") + common(n, "windows-1252")))

    # 9: money sent with a literal "+" in its memo.
    n = 9
    s.append(("2026-12-24T11:05:30.300Z", "windows-1252", [
        ("txn_type", "send_money"), ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "12:05:29 Dec 24, 2026 PST"), ("txn_id", ids(n)["txn_id"]),
        ("mc_gross", "25.00"), ("mc_currency", "USD"), ("memo", "Dinner + drinks, 50/50 split"),
    ] + payer("Lee", "Tan", "lee.tan+dinner@example.net", "BUYERLEE0009") + common(n, "windows-1252")))

    # 10: a gift card priced in euros: the euro sign is %80 in windows-1252 (not Latin-1).
    n = 10
    s.append(("2026-12-24T11:30:00.010Z", "windows-1252", [
        ("txn_type", "web_accept"), ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "12:29:59 Dec 24, 2026 PST"), ("txn_id", ids(n)["txn_id"]),
        ("mc_gross", "25.00"), ("mc_currency", "EUR"), ("item_name", "Gift card 25 €"),
    ] + payer("Zoë", "Dubois", "zoe.dubois@example.com", "BUYERZOE0010") + common(n, "windows-1252")))

    # 11: a recurring payment from a billing agreement.
    n = 11
    s.append(("2026-12-24T12:00:00.000Z", "UTF-8", [
        ("txn_type", "recurring_payment"), ("recurring_payment_id", "I-SAMPLE11RECUR"),
        ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "13:00:00 Dec 24, 2026 PST"), ("next_payment_date", "03:00:00 Jan 24, 2027 PST"),
        ("txn_id", ids(n)["txn_id"]), ("amount", "4.50"), ("mc_gross", "4.50"), ("mc_currency", "USD"),
        ("product_name", "Recipe club"),
    ] + payer("Björn", "Ødegård", "bjorn@example.net", "BUYERBJORN11") + common(n, "UTF-8")))

    # 12: an adjustment, declared ISO-8859-1.
    n = 12
    s.append(("2026-12-24T12:15:42.777Z", "ISO-8859-1", [
        ("txn_type", "adjustment"), ("payment_status", "Completed"), ("reason_code", "chargeback_reimbursement"),
        ("payment_date", "13:15:41 Dec 24, 2026 PST"), ("txn_id", ids(n)["txn_id"]),
        ("parent_txn_id", ids(2)["txn_id"]), ("mc_gross", "46.45"), ("mc_currency", "EUR"),
    ] + payer("Zoë", "Ångström", "zoe.angstrom@example.com", "BUYERZOE0012") + common(n, "ISO-8859-1")))
    # 13: the e-check of sample 6 cleared: Completed, the same txn_id.
    n = 13
    s.append(("2026-12-28T15:20:07.410Z", "windows-1252", [
        ("txn_type", "web_accept"), ("payment_status", "Completed"), ("payment_type", "echeck"),
        ("payment_date", "07:20:06 Dec 28, 2026 PST"), ("txn_id", ids(6)["txn_id"]),
        ("mc_gross", "120.00"), ("mc_fee", "3.78"), ("mc_currency", "USD"),
        ("item_name", "Walnut side table"), ("item_number", "TB-W-07"),
    ] + payer("Sam", "O'Neill", "sam.oneill@example.net", "BUYERSAM0006") + common(n, "windows-1252")))

    # 14: a reversal (a chargeback) of the first payment; a reversal has no txn_type.
    n = 14
    s.append(("2026-12-29T08:00:12.000Z", "windows-1252", [
        ("payment_status", "Reversed"), ("reason_code", "chargeback"),
        ("payment_date", "00:00:11 Dec 29, 2026 PST"), ("txn_id", ids(n)["txn_id"]),
        ("parent_txn_id", ids(1)["txn_id"]), ("mc_gross", "-18.50"), ("mc_fee", "-0.83"), ("mc_currency", "GBP"),
    ] + payer("Renée", "Lefèvre", "buyer+test@example.com", "BUYERRENEE01") + common(n, "windows-1252")))

    # 15: the reversal cancelled: the money comes back.
    n = 15
    s.append(("2027-01-08T10:30:00.500Z", "windows-1252", [
        ("payment_status", "Canceled_Reversal"), ("reason_code", "other"),
        ("payment_date", "02:29:59 Jan 08, 2027 PST"), ("txn_id", ids(n)["txn_id"]),
        ("parent_txn_id", ids(1)["txn_id"]), ("mc_gross", "18.50"), ("mc_fee", "0.83"), ("mc_currency", "GBP"),
    ] + payer("Renée", "Lefèvre", "buyer+test@example.com", "BUYERRENEE01") + common(n, "windows-1252")))

    # 16: the subscription of sample 4 cancelled by its subscriber.
    n = 16
    s.append(("2027-01-10T18:02:33.125Z", "UTF-8", [
        ("txn_type", "subscr_cancel"), ("subscr_id", "I-SAMPLE4SUBSCR"),
        ("subscr_date", "10:02:31 Jan 10, 2027 PST"), ("period3", "1 M"), ("amount3", "9.99"),
        ("mc_amount3", "9.99"), ("recurring", "1"), ("mc_currency", "USD"), ("item_name", "Monthly seed box"),
    ] + payer("Ama", "Mensah", "ama+seeds@example.com", "BUYERAMA0004") + common(n, "UTF-8")))

    # 17: the same subscription at the end of its term.
    n = 17
    s.append(("2027-01-24T09:40:05.000Z", "UTF-8", [
        ("txn_type", "subscr_eot"), ("subscr_id", "I-SAMPLE4SUBSCR"), ("mc_currency", "USD"),
        ("item_name", "Monthly seed box"),
    ] + payer("Ama", "Mensah", "ama+seeds@example.com", "BUYERAMA0004") + common(n, "UTF-8")))

    # 18: a recurring payment skipped (the card was declined; the service tries again).
    n = 18
    s.append(("2027-01-24T11:00:02.060Z", "UTF-8", [
        ("txn_type", "recurring_payment_skipped"), ("recurring_payment_id", "I-SAMPLE11RECUR"),
        ("payment_status", "Pending"), ("next_payment_date", "03:00:00 Jan 29, 2027 PST"),
        ("amount", "4.50"), ("mc_currency", "USD"), ("product_name", "Recipe club"),
    ] + payer("Björn", "Ødegård", "bjorn@example.net", "BUYERBJORN11") + common(n, "UTF-8")))

    # 19: a mass payment to three receivers: the indexed fields.
    n = 19
    mass = [("txn_type", "masspay"), ("payment_status", "Processed"),
            ("payment_date", "04:10:00 Jan 25, 2027 PST"), ("payment_gross", ""), ("payment_fee", "")]
    for k, (email, gross, status) in enumerate([("maker+one@example.com", "120.00", "Completed"),
                                                 ("maker.two@example.net", "45.50", "Completed"),
                                                 ("maker3@example.org", "9.99", "Unclaimed")], start=1):
        mass += [("masspay_txn_id_%d" % k, ids(100 + k)["txn_id"]), ("mc_currency_%d" % k, "GBP"),
                 ("mc_gross_%d" % k, gross), ("mc_fee_%d" % k, "0.00"), ("receiver_email_%d" % k, email),
                 ("status_%d" % k, status), ("unique_id_%d" % k, "PAYOUT-%04d" % k)]
    s.append(("2027-01-25T12:10:01.900Z", "windows-1252", mass + [
        ("payer_email", "shop@example.com"), ("payer_id", "EXAMPLESHOP01"), ("payer_status", "verified"),
    ] + common(n, "windows-1252")))

    # 20: parameter names with brackets and dots (which some frameworks turn into arrays or "_"), and a
    # custom field of the full 255 characters.
    n = 20
    s.append(("2027-01-26T14:45:30.030Z", "windows-1252", [
        ("txn_type", "web_accept"), ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "06:45:29 Jan 26, 2027 PST"), ("txn_id", ids(n)["txn_id"]),
        ("mc_gross", "64.00"), ("mc_currency", "GBP"), ("item_name", "Serving bowl"),
        ("option_selection1[glaze]", "Green"), ("option_selection1[size]", "Large"),
        ("shipping.method", "Royal Mail 1st class"), ("custom", CUSTOM_255),
    ] + payer("Priya", "Nair", "priya.nair@example.com", "BUYERPRIYA20") + common(n, "windows-1252")))

    # 21: an address in two lines: CR LF inside a value, "%0D%0A" in the body.
    n = 21
    s.append(("2027-01-27T09:05:55.555Z", "UTF-8", [
        ("txn_type", "web_accept"), ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "01:05:54 Jan 27, 2027 PST"), ("txn_id", ids(n)["txn_id"]),
        ("mc_gross", "22.00"), ("mc_currency", "EUR"), ("item_name", "Tea caddy"),
    ] + payer("Oisín", "Ó Briain", "oisin@example.ie", "BUYEROISIN21") + [
        ("address_name", "Oisín Ó Briain"), ("address_street", "Flat 2\r\n14 Quay Street"),
        ("address_city", "Galway"), ("address_country_code", "IE"),
    ] + common(n, "UTF-8")))

    # 22: a notification that declares no charset: its bytes are windows-1252, the service's default.
    n = 22
    s.append(("2027-01-28T16:30:00.100Z", None, [
        ("txn_type", "web_accept"), ("payment_status", "Completed"), ("payment_type", "instant"),
        ("payment_date", "08:29:59 Jan 28, 2027 PST"), ("txn_id", ids(n)["txn_id"]),
        ("mc_gross", "15.00"), ("mc_currency", "GBP"), ("item_name", "Pot holder"),
    ] + payer("Aurélie", "Noël", "aurelie.noel@example.fr", "BUYERAURE022") +
        [x for x in common(n, "windows-1252") if x[0] != "charset"]))
    return s


def record(received, charset, params):
    # Without a declared charset the bytes are the service's default, windows-1252.
    codec = {"windows-1252": "cp1252", "UTF-8": "utf-8", "ISO-8859-1": "latin-1", None: "cp1252"}[charset]
    body = "&".join(encode(name, codec) + "=" + encode(value, codec) for name, value in params)
    return {
        "received": received,
        "peer": "127.0.0.1:0",
        "method": "POST",
        "target": "/",
        "version": "HTTP/1.1",
        "headers": [["Host", "127.0.0.1:82"],
                    ["Content-Type", "application/x-www-form-urlencoded"],
                    ["Content-Length", str(len(body))]],
        "body": body,
        "charset": charset,
        "params": [[name, value] for name, value in params],
        "validation": None,
        "resend_of": None,
        "hints": [HINT],
    }


def main():
    lines = [json.dumps(record(*x), ensure_ascii=False, separators=(",", ":")) + "\n" for x in samples()]
    path = pathlib.Path(__file__).with_name("samples.jsonl")
    path.write_text("".join(lines), encoding="utf-8")


if __name__ == "__main__":
    main()
