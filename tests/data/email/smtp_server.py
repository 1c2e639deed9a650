"""A throwaway SMTP server for the e-mail tests, listening on 127.0.0.1 only.

Prints "PORT <n>" on its first line once it accepts connections, then serves until it is
terminated. Every message it accepts is appended to the --record file as one JSON line:
{"mail_from", "mail_options", "rcpt_tos", "content", "tls", "login"}.

Options:
  --cert CERT --key KEY   offer STARTTLS with this certificate
  --require-starttls      refuse MAIL before STARTTLS
  --auth USER:PASSWORD    accept logins with these credentials (offered on plain connections too)
  --auth-tls-only         offer AUTH only after STARTTLS (without --cert: never)
  --refuse ADDRESS        answer 550 to RCPT TO for this address (repeatable)
  --smtputf8              offer SMTPUTF8 (without it a command that is not ASCII is refused)
  --stall-after data|quit go silent, for good, once the message's data has arrived (recorded
                          first) or at QUIT (with --record-quit, recorded first as well)
  --record-quit FILE      append the line "QUIT" to FILE when a QUIT arrives, before answering it
"""
import argparse
import asyncio
import json
import logging
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--require-starttls", action="store_true")
    parser.add_argument("--auth")
    parser.add_argument("--auth-tls-only", action="store_true")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--smtputf8", action="store_true")
    parser.add_argument("--stall-after", choices=["data", "quit"])
    parser.add_argument("--record-quit")
    args = parser.parse_args()
    # aiosmtpd's own notices (deprecations, AUTH chatter) would only clutter the test output.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)

    tls_context = None
    if args.cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.cert, args.key)

    user, password = (args.auth.split(":", 1) if args.auth else (None, None))

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data.login.decode() if ok else None)

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.refuse:
                return "550 5.1.1 Mailbox unavailable"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            entry = {
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "content": envelope.original_content.decode("utf-8", "replace"),
                "tls": session.ssl is not None,
                "login": session.auth_data if session.authenticated else None,
            }
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
            if args.stall_after == "data":
                await asyncio.Event().wait()
            return "250 Message accepted"

        async def handle_QUIT(self, server, session, envelope):
            if args.record_quit:
                with open(args.record_quit, "a", encoding="utf-8") as f:
                    f.write("QUIT\n")
            if args.stall_after == "quit":
                await asyncio.Event().wait()
            return "221 Bye"

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        kwargs = dict(hostname="smtp.korvane.test", tls_context=tls_context,
                      require_starttls=args.require_starttls,
                      auth_require_tls=args.auth_tls_only or not args.auth,
                      enable_SMTPUTF8=args.smtputf8, loop=loop)
        if args.auth:
            kwargs["authenticator"] = authenticator
        return SMTP(Handler(), **kwargs)

    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=0))
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
