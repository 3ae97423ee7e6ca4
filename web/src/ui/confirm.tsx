// Confirmations that hold a pending change until the operator answers.

import { Store, useStore } from '../core/store';
import { useT } from '../i18n/language';
import { Modal } from './Modal';

interface Question {
  title: string;
  description: string;
  confirmText: string;
  answer: (yes: boolean) => void;
}

const questionStore = new Store<Question | null>(null);

export function askConfirmation(title: string, description: string, confirmText: string): Promise<boolean> {
  questionStore.get()?.answer(false);
  return new Promise((resolve) => {
    questionStore.set({
      title,
      description,
      confirmText,
      answer: (yes) => {
        questionStore.set(null);
        resolve(yes);
      },
    });
  });
}

export function ConfirmHost() {
  const question = useStore(questionStore);
  const t = useT();
  if (!question) return null;
  return (
    <Modal title={question.title} onClose={() => question.answer(false)} label={question.title}>
      <p class="modal-text">{question.description}</p>
      <div class="modal-actions">
        <button type="button" class="button" onClick={() => question.answer(false)}>
          {t('cancel')}
        </button>
        <button type="button" class="button primary" data-testid="confirm" onClick={() => question.answer(true)}>
          {question.confirmText}
        </button>
      </div>
    </Modal>
  );
}
