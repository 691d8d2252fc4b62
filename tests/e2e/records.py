"""The exact records the programs serve for the rig's sample cards (rig.cards.SAMPLE_CARDS)."""

MHI_JSON = ('{"device":"CARD_READER","card":"MHICard","name":"Иван","surname":"Петров","patronymic":"Сергеевич",'
            '"birthDate":"25.12.1980","gender":1,"policyType":"OMS20","policyNumber":"1234567890123456",'
            '"policyIssueDate":"01.02.2005","insuranceAccountNumber":""}')
