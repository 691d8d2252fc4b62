"""One sample holder per kind of card, for the virtual card (PcscDaemon.insert_card); each kind keeps only
the fields it has room for. "unknown" is a card nobody can read."""

SAMPLE_CARDS = {
    "mhi": dict(surname="Петров", name="Иван", patronymic="Сергеевич", birth_date="25.12.1980", gender=1,
                policy_number="1234567890123456", issue_date="01.02.2005"),
    "rk": dict(surname="Смирнов", name="Олег", patronymic="Ильич", birth_date="01.02.2005",
               insurance_number="98765432100", policy_number="7755443322110099"),
    "kzno": dict(surname="Ёлкина", name="Анна", patronymic="Юрьевна", birth_date="05.03.1985",
                 insurance_number="11223344595"),
    "unknown": {},
}
