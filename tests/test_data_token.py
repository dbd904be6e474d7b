import logging

import pytest

import velqor


@pytest.mark.parametrize("setting", [None, ""])
def test_missing_token_is_a_clear_error(monkeypatch, setting):
    if setting is None:
        monkeypatch.delenv(velqor.TOKEN_SETTING, raising=False)
    else:
        monkeypatch.setenv(velqor.TOKEN_SETTING, setting)
    with pytest.raises(RuntimeError, match="VELQOR_API_TOKEN"):
        velqor.get_token()


def test_token_is_returned_and_never_shown(monkeypatch, capsys, caplog):
    secret = "tok-3f9a7c1e"
    monkeypatch.setenv(velqor.TOKEN_SETTING, secret)
    caplog.set_level(logging.DEBUG)
    assert velqor.get_token() == secret
    shown = capsys.readouterr()
    assert secret not in shown.out + shown.err
    assert all(secret not in record.getMessage() for record in caplog.records)
